/*
 * Answers tray presence through a replaceable probe kept in a function-local static, falling back
 * to the system tray check when the probe is empty.
 */
#include "UI/StatusMenu/TrayPresence.h"

#include <QSystemTrayIcon>

namespace {

std::function<bool()>& probe()
{
    static std::function<bool()> p;
    return p;
}

} // namespace

namespace TrayPresence {

bool shown()
{
    return probe() ? probe()() : QSystemTrayIcon::isSystemTrayAvailable();
}

void setProbe(std::function<bool()> p)
{
    probe() = std::move(p);
}

} // namespace TrayPresence
