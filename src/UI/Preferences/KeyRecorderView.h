#pragma once

#include <QStringList>
#include <QWidget>

// The shortcut recorder of the preferences window. Its static members render a shortcut as key
// caps everywhere a shortcut is shown.
class KeyRecorderView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // "Ctrl", "Alt", "Shift", "Super" for the stored Control, Option, Shift and Command bits that are
    // set, in that order, then the key's name in the current keyboard layout.
    static QStringList keycapParts(int keyCode, quint64 modifiers);
    // The same parts joined with "+", e.g. "Alt+Space".
    static QString describe(int keyCode, quint64 modifiers);

private:
    static QString keyName(int keyCode);
};
