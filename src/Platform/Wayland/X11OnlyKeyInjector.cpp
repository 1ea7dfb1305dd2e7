/*
 * Passes keystrokes to the X11 injector only while the check says an X11 window has the keyboard;
 * otherwise it logs and fails. Waiting for key release is always forwarded.
 */
#include "Platform/Wayland/X11OnlyKeyInjector.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWayland)

X11OnlyKeyInjector::X11OnlyKeyInjector(KeyInjector& x11, std::function<bool()> x11WindowInFront)
    : m_x11(x11)
    , m_x11WindowInFront(std::move(x11WindowInFront))
{
}

bool X11OnlyKeyInjector::sendKeystroke(Keystroke keystroke)
{
    if (m_x11WindowInFront())
        return m_x11.sendKeystroke(keystroke);
    qCWarning(lcWayland) << "a native Wayland window is in front, which no keystroke of ours reaches";
    return false;
}

void X11OnlyKeyInjector::afterKeysReleased(int timeoutMs, std::function<void()> done)
{
    m_x11.afterKeysReleased(timeoutMs, std::move(done));
}
