#include "Platform/SessionPlatform.h"

#include "Platform/HotkeyRegistrar.h"
#include "Platform/Wayland/GnomeKeybindingRegistrar.h"
#include "Platform/Wayland/PortalKeyInjector.h"
#include "Platform/Wayland/PortalShortcutRegistrar.h"
#include "Platform/Wayland/WaylandWorkspace.h"
#include "Platform/X11/X11HotkeyRegistrar.h"
#include "Platform/X11/X11KeyInjector.h"
#include "Platform/X11/X11Workspace.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessionPlatform, "SessionPlatform")

bool SessionPlatform::isWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

namespace {
bool desktopIs(const char* name)
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':')).contains(QLatin1String(name), Qt::CaseInsensitive);
}

// The portal's shortcuts once its session opened; tells the keystrokes of a shortcut's release.
PortalShortcutRegistrar* s_portalShortcuts = nullptr;

// Shortcuts: the first of these that answers.
void chooseHotkeys()
{
    static X11HotkeyRegistrar x11(HotkeyScope::x11WindowsOnly);
    static PortalShortcutRegistrar portal(x11, BuildVariant::bundleIdentifier());
    if (portal.open(2000)) {
        s_portalShortcuts = &portal;
        HotkeyRegistrar::setShared(&portal);
        qCInfo(lcSessionPlatform) << "shortcuts: the desktop's global shortcuts portal (org.freedesktop.portal.GlobalShortcuts"
                                     " gave a session)";
        return;
    }
    if (desktopIs("GNOME") && GnomeKeybindingRegistrar::available()) {
        static GnomeKeybindingRegistrar gnome(x11, { QCoreApplication::applicationFilePath(), QStringLiteral("--shortcut") });
        HotkeyRegistrar::setShared(&gnome);
        qCInfo(lcSessionPlatform).noquote() << "shortcuts: GNOME custom keybindings"
                                    << (gnome.hasConsent() ? "(the user let GNOME hold them)"
                                                           : "once the user lets GNOME hold them; X11 key grabs until then");
        return;
    }
    HotkeyRegistrar::setShared(&x11);
    qCInfo(lcSessionPlatform) << "shortcuts: X11 key grabs, which act only while an X11 window has the keyboard"
                         " (no shortcut service answers on the session bus)";
}
// Keystrokes: the first of these that answers.
void chooseKeystrokes()
{
    if (PortalKeyInjector::available()) {
        static PortalKeyInjector portal([]() -> SecretStore& { return Settings::shared().secretStore(); });
        if (s_portalShortcuts)
            portal.setReleaseWaiter([](int timeoutMs, std::function<void()> done) {
                s_portalShortcuts->whenReleased(timeoutMs, std::move(done));
            });
        static X11KeyInjector x11;
        portal.setX11Injector(&x11, [] {
            const auto front = Workspace::shared().frontmostApplication();
            return front && front->window != WaylandWorkspace::nativeWindow;
        });
        KeyInjector::setShared(&portal);
        qCInfo(lcSessionPlatform) << "keystrokes: the desktop's remote-input portal (org.freedesktop.portal.RemoteDesktop"
                                     " offers a keyboard), after the user's consent, for native Wayland windows; XTest for X11 windows";
        return;
    }
    qCInfo(lcSessionPlatform) << "keystrokes: XTest, which reaches only X11 windows (no remote-input portal answers)";
}

// The window in front: X11's, else the native Wayland window that has the keyboard.
void chooseWorkspace()
{
    static X11Workspace x11;
    static WaylandWorkspace wayland(x11);
    Workspace::setShared(&wayland);
}
} // namespace

void SessionPlatform::install()
{
    if (!isWaylandSession()) {
        qCInfo(lcSessionPlatform) << "X11 session: X11 key grabs, XTest keystrokes and the X clipboard";
        return;
    }
    qCInfo(lcSessionPlatform) << "Wayland session" << qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    chooseHotkeys();
    chooseKeystrokes();
    chooseWorkspace();
}
