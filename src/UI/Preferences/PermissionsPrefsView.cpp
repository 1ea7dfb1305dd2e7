#include "UI/Preferences/PermissionsPrefsView.h"

PermissionsPrefsView::PermissionsPrefsView(QWidget* parent)
    : QWidget(parent)
{
}

void PermissionsPrefsView::refreshAll()
{
    Q_EMIT refreshed();
}

void PermissionsPrefsView::startMonitoring()
{
    m_monitoring = true;
}

void PermissionsPrefsView::stopMonitoring()
{
    m_monitoring = false;
}
