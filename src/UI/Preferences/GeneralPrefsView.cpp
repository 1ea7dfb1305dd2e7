#include "UI/Preferences/GeneralPrefsView.h"

GeneralPrefsView::GeneralPrefsView(QWidget* parent)
    : QWidget(parent)
{
}
