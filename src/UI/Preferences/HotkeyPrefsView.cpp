#include "UI/Preferences/HotkeyPrefsView.h"

HotkeyPrefsView::HotkeyPrefsView(QWidget* parent)
    : QWidget(parent)
{
}
