#pragma once

#include <QWidget>

// The General pane of the preferences window; its controls are still to come.
class GeneralPrefsView : public QWidget {
    Q_OBJECT
public:
    explicit GeneralPrefsView(QWidget* parent = nullptr);
};
