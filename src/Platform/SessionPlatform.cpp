#include "Platform/SessionPlatform.h"

#include "Platform/DeliveredShortcutPresses.h"
#include "Platform/HotkeyRegistrar.h"
#include "Platform/KeyInjector.h"
#include "Platform/Pasteboard.h"
#include "Platform/Wayland/DataControlPasteboard.h"
#include "Platform/Wayland/ForeignToplevelWatch.h"
#include "Platform/Wayland/GnomeKeybindingRegistrar.h"
#include "Platform/Wayland/GnomeKeyboardRepeat.h"
#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"
#include "Platform/Wayland/KWinActiveWindow.h"
#include "Platform/Wayland/KWinFakeInputInjector.h"
#include "Platform/Wayland/PortalKeyInjector.h"
#include "Platform/Wayland/PortalShortcutRegistrar.h"
#include "Platform/Wayland/VirtualKeyboardInjector.h"
#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "Platform/Wayland/WaylandWorkspace.h"
#include "Platform/Wayland/X11OnlyKeyInjector.h"
#include "Platform/Workspace.h"
#include "Platform/X11/X11HotkeyRegistrar.h"
#include "Platform/X11/X11KeyInjector.h"
#include "Platform/X11/X11Workspace.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessionPlatform, "SessionPlatform")

bool SessionPlatform::isWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int SessionPlatform::keyRepeatDelayMs()
{
    return gnomeKeyRepeatDelayMs().value_or(DeliveredShortcutPresses::defaultRepeatDelayMs);
}

namespace {
QString& advice()
{
    static QString text;
    return text;
}
} // namespace

QString SessionPlatform::pasteAdvice()
{
    return advice();
}

void SessionPlatform::setPasteAdvice(const QString& text)
{
    advice() = text;
}

namespace {
// What the choices share; lives as long as the program.
struct WaylandSession {
    std::unique_ptr<WaylandClipboardConnection> connection;
    KGlobalAccelHotkeyRegistrar* kglobalaccel = nullptr;
    // The portal's shortcuts once its session opened; tells the keystrokes of a shortcut's release.
    PortalShortcutRegistrar* portalShortcuts = nullptr;
    // The compositor's toplevel windows where it tells them (wlroots compositors).
    std::unique_ptr<ForeignToplevelWatch> toplevels;
    // What KWin has active, told by its script; null where KWin's scripting does not answer.
    KWinActiveWindow* kwinActiveWindow = nullptr;
};

// Whether an X11 window has the keyboard, not a native Wayland one.
bool x11WindowInFront()
{
    const auto front = Workspace::shared().frontmostApplication();
    return front && front->window != WaylandWorkspace::nativeWindow;
}

bool desktopIs(const char* name)
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':')).contains(QLatin1String(name), Qt::CaseInsensitive);
}

// Shortcuts: the first of these that answers.
void chooseHotkeys(WaylandSession& session)
{
    if (KGlobalAccelHotkeyRegistrar::available()) {
        session.kglobalaccel = new KGlobalAccelHotkeyRegistrar(BuildVariant::bundleIdentifier(),
            QCoreApplication::applicationName(), QDBusConnection::sessionBus());
        // Before the application's own handlers drop the registrations.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, session.kglobalaccel, &KGlobalAccelHotkeyRegistrar::quit);
        HotkeyRegistrar::setShared(session.kglobalaccel);
        qCInfo(lcSessionPlatform) << "shortcuts: KDE's shortcut service (org.kde.kglobalaccel answers on the session bus)";
        return;
    }
    static X11HotkeyRegistrar x11(HotkeyScope::x11WindowsOnly);
    // On GNOME its custom keybindings are offered where the portal does not hold the shortcuts, and
    // taken first once the user let GNOME hold them.
    GnomeKeybindingRegistrar* gnome = nullptr;
    if (desktopIs("GNOME") && GnomeKeybindingRegistrar::available()) {
        static GnomeKeybindingRegistrar keybindings(x11, { QCoreApplication::applicationFilePath(), QStringLiteral("--shortcut") });
        gnome = &keybindings;
    }
    HotkeyRegistrar& fallback = gnome ? static_cast<HotkeyRegistrar&>(*gnome) : x11;
    // The desktop asks the user at a bind: one who said no is not asked at every start where
    // GNOME's own shortcuts are offered instead.
    const QString declinedKey = QStringLiteral("portalShortcutsDeclined");
    const bool declined = gnome && Settings::shared().defaults().boolean(declinedKey);
    if (declined)
        qCInfo(lcSessionPlatform) << "the user did not let the global shortcuts portal hold the shortcuts in an earlier run";
    if ((!gnome || !gnome->hasConsent()) && !declined) {
        static PortalShortcutRegistrar portal(fallback, BuildVariant::bundleIdentifier());
        // GNOME's portal sends no Deactivated: its first press has no release to wait for.
        portal.setReleaseExpected(!desktopIs("GNOME"));
        portal.setBindRefusedHandler([declinedKey](uint code) {
            if (code == 1)
                Settings::shared().defaults().setBool(declinedKey, true);
        });
        if (portal.open(2000)) {
            session.portalShortcuts = &portal;
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, &portal, &PortalShortcutRegistrar::close);
            HotkeyRegistrar::setShared(&portal);
            qCInfo(lcSessionPlatform) << "shortcuts: the desktop's global shortcuts portal (org.freedesktop.portal.GlobalShortcuts"
                                         " gave a session)";
            return;
        }
    }
    if (gnome) {
        HotkeyRegistrar::setShared(gnome);
        qCInfo(lcSessionPlatform).noquote() << "shortcuts: GNOME custom keybindings"
                                            << (gnome->hasConsent() ? "(the user let GNOME hold them)"
                                                                    : "once the user lets GNOME hold them; X11 key grabs until then");
        return;
    }
    HotkeyRegistrar::setShared(&x11);
    qCInfo(lcSessionPlatform) << "shortcuts: X11 key grabs, which act only while an X11 window has the keyboard"
                                 " (no shortcut service answers on the session bus)";
}

// The clipboard: from the Wayland side where the compositor lets a client set it (KWin drops
// what Xwayland programs offer while a Wayland window is active), else the X clipboard.
void chooseClipboard(WaylandSession& session)
{
    WaylandClipboardConnection* wayland = session.connection.get();
    if (wayland && wayland->dataControl() && wayland->seat()) {
        Pasteboard::setGeneral(new DataControlPasteboard(*wayland));
        qCInfo(lcSessionPlatform) << "clipboard: set from the Wayland side (the compositor offers data-control)";
        return;
    }
    qCInfo(lcSessionPlatform) << "clipboard: the X clipboard (the compositor offers no data-control)";
}

// Keystrokes: KWin's fake input where it is offered to us, else the virtual keyboard of wlroots
// compositors, else the remote-input portal, else XTest, which reaches X11 windows only.
void chooseKeystrokes(WaylandSession& session)
{
    WaylandClipboardConnection* wayland = session.connection.get();
    if (wayland && wayland->fakeInput()) {
        KeyInjector& x11 = KeyInjector::shared();
        if (!session.kwinActiveWindow)
            qCInfo(lcSessionPlatform) << "KWin's scripting does not answer: Wayland windows get Ctrl+V";
        KeyInjector::setShared(new KWinFakeInputInjector(*wayland, session.kglobalaccel, session.kwinActiveWindow, x11));
        qCInfo(lcSessionPlatform) << "keystrokes: KWin's fake input (offered to this program by its desktop entry)";
        return;
    }
    static X11KeyInjector x11;
    if (wayland && wayland->virtualKeyboard() && wayland->seat()) {
        KeyInjector::setShared(new VirtualKeyboardInjector(*wayland, session.toplevels.get(), x11, x11WindowInFront));
        qCInfo(lcSessionPlatform).noquote() << "keystrokes: the compositor's virtual keyboard for native Wayland windows"
                                            << (session.toplevels ? "(a terminal told by its app id gets Ctrl+Shift+V);"
                                                                  : "(Ctrl+V: the compositor does not tell which window is in front);")
                                            << "XTest for X11 windows";
        return;
    }
    if (PortalKeyInjector::available()) {
        static PortalKeyInjector portal([]() -> KeyValueStore& { return Settings::shared().defaults(); },
            qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
        if (PortalShortcutRegistrar* shortcuts = session.portalShortcuts)
            portal.setReleaseWaiter([shortcuts](int timeoutMs, std::function<void()> done) {
                shortcuts->whenReleased(timeoutMs, std::move(done));
            });
        else // a command run for the shortcut: the keyboard's quiet tells its release
            portal.setRepeatDelay(&SessionPlatform::keyRepeatDelayMs);
        portal.setX11Injector(&x11, x11WindowInFront);
        if (KWinActiveWindow* active = session.kwinActiveWindow) {
            portal.setNativeWindowClass([active] { return active->activeClass(); });
            // KWin offers its fake input only to a program its installed desktop entry names.
            SessionPlatform::setPasteAdvice(QString::fromUtf8(SessionPlatform::kdeWithoutEntryAdvice));
        }
        KeyInjector::setShared(&portal);
        qCInfo(lcSessionPlatform) << "keystrokes: the desktop's remote-input portal (org.freedesktop.portal.RemoteDesktop"
                                     " offers a keyboard), after the user's consent, for native Wayland windows; XTest for X11 windows";
        return;
    }
    static X11OnlyKeyInjector x11Only(x11, x11WindowInFront);
    KeyInjector::setShared(&x11Only);
    qCInfo(lcSessionPlatform) << "keystrokes: XTest, which reaches only X11 windows (no fake input, virtual keyboard or"
                                 " remote-input portal): in front of a native Wayland window the text stays on the clipboard";
}

// The window in front: X11's, else the native Wayland window that has the keyboard, named by the
// app id the compositor tells where it does.
void chooseWorkspace(WaylandSession& session)
{
    static X11Workspace x11;
    static WaylandWorkspace wayland(x11);
    if (ForeignToplevelWatch* toplevels = session.toplevels.get())
        wayland.setNativeWindowClass([toplevels] { return toplevels->activatedAppId().value_or(QString()); });
    else if (KWinActiveWindow* active = session.kwinActiveWindow)
        wayland.setNativeWindowClass([active] { return active->activeClass(); });
    Workspace::setShared(&wayland);
}
} // namespace

void SessionPlatform::install()
{
    if (!isWaylandSession()) {
        qCInfo(lcSessionPlatform) << "X11 session: X11 key grabs, XTest keystrokes and the X clipboard";
        return;
    }
    qCInfo(lcSessionPlatform).noquote() << "Wayland session, desktop" << qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    // Kept to the end of the process: the interfaces chosen use it until then, after the
    // application object (and its event dispatcher) is gone.
    static auto* session = new WaylandSession;
    session->connection = WaylandClipboardConnection::open();
    if (!session->connection)
        qCInfo(lcSessionPlatform) << "no Wayland compositor answers; X11 only";
    else // before the connection reads again: the compositor tells the windows at once
        session->toplevels = ForeignToplevelWatch::start(*session->connection);
    // Where KWin answers on the bus: every keystroke path and the workspace read its active window.
    if (auto* active = new KWinActiveWindow; active->start())
        session->kwinActiveWindow = active;
    else
        delete active;
    chooseHotkeys(*session);
    chooseClipboard(*session);
    chooseKeystrokes(*session);
    chooseWorkspace(*session);
}
