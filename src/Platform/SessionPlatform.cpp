#include "Platform/SessionPlatform.h"

#include "Platform/HotkeyRegistrar.h"
#include "Platform/KeyInjector.h"
#include "Platform/Pasteboard.h"
#include "Platform/Wayland/DataControlPasteboard.h"
#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"
#include "Platform/Wayland/KWinActiveWindow.h"
#include "Platform/Wayland/KWinFakeInputInjector.h"
#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "Platform/Wayland/WaylandSessionWorkspace.h"
#include "Platform/Workspace.h"
#include "Platform/X11/X11HotkeyRegistrar.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessionPlatform, "SessionPlatform")

bool SessionPlatform::isWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

namespace {
// What the choices share; lives as long as the program.
struct WaylandSession {
    std::unique_ptr<WaylandClipboardConnection> connection;
    KGlobalAccelHotkeyRegistrar* kglobalaccel = nullptr;
};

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

// The keystroke: KWin's fake input where it is offered to us, else XTest, which reaches X11
// windows only. Only where keys reach a Wayland window does one count as a paste target.
void chooseKeystrokes(WaylandSession& session)
{
    WaylandClipboardConnection* wayland = session.connection.get();
    if (wayland && wayland->fakeInput()) {
        KeyInjector& x11 = KeyInjector::shared();
        auto* activeWindow = new KWinActiveWindow;
        if (!activeWindow->start())
            qCInfo(lcSessionPlatform) << "KWin's scripting does not answer: Wayland windows get Ctrl+V";
        KeyInjector::setShared(new KWinFakeInputInjector(*wayland, session.kglobalaccel, activeWindow, x11));
        Workspace::setShared(new WaylandSessionWorkspace);
        qCInfo(lcSessionPlatform) << "keystrokes: KWin's fake input (offered to this program by its desktop entry)";
        return;
    }
    qCInfo(lcSessionPlatform) << "keystrokes: XTest, which reaches only X11 windows (no fake input offered)";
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
    chooseHotkeys(*session);
    chooseClipboard(*session);
    chooseKeystrokes(*session);
}
