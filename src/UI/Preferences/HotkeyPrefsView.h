#pragma once

#include <QWidget>

// The Hotkey pane of the preferences window; its controls are still to come.
class HotkeyPrefsView : public QWidget {
    Q_OBJECT
public:
    explicit HotkeyPrefsView(QWidget* parent = nullptr);
};
