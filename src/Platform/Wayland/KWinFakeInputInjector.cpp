#include "Platform/Wayland/KWinFakeInputInjector.h"

#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"
#include "Platform/Wayland/KWinActiveWindow.h"
#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "Platform/X11/X11Connection.h"
#include "fake-input-client-protocol.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

#include <QLoggingCategory>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

Q_DECLARE_LOGGING_CATEGORY(lcWayland)

namespace {
// Linux input key codes.
constexpr quint32 kLeftCtrl = 29, kRightCtrl = 97, kLeftShift = 42, kRightShift = 54, kLeftAlt = 56, kRightAlt = 100,
                  kLeftMeta = 125, kRightMeta = 126, kInsert = 110, kV = 47;
constexpr quint32 kPressed = 1, kReleased = 0;
constexpr quint32 kLowerV = 0x0076;
constexpr quint32 kX11KeycodeOffset = 8;

// The key that types "v" in the keyboard map Xwayland shares with the compositor.
quint32 keyTypingV()
{
    xcb_connection_t* c = X11Connection::connection();
    xcb_key_symbols_t* symbols = c ? xcb_key_symbols_alloc(c) : nullptr;
    xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, kLowerV) : nullptr;
    const quint32 code = (codes && codes[0] > kX11KeycodeOffset) ? codes[0] - kX11KeycodeOffset : kV;
    free(codes);
    if (symbols)
        xcb_key_symbols_free(symbols);
    return code;
}

bool x11WindowInFront()
{
    const auto active = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW");
    return active && *active != 0;
}
} // namespace

KWinFakeInputInjector::KWinFakeInputInjector(WaylandClipboardConnection& connection,
    KGlobalAccelHotkeyRegistrar* shortcuts, KWinActiveWindow* activeWindow, KeyInjector& x11)
    : m_connection(connection)
    , m_shortcuts(shortcuts)
    , m_activeWindow(activeWindow)
    , m_x11(x11)
{
    org_kde_kwin_fake_input_authenticate(connection.fakeInput(), "Brinvo", "Paste what you dictated");
    connection.flush();
}

KeyInjector::Keystroke KWinFakeInputInjector::waylandKeystroke(const QString& windowClass)
{
    // Terminals take Ctrl+V as a key of their own; editors do not paste on Ctrl+Shift+V.
    static const QStringList kTerminals = { QStringLiteral("terminal"), QStringLiteral("konsole"),
        QStringLiteral("kitty"), QStringLiteral("alacritty"), QStringLiteral("foot"), QStringLiteral("tilix"),
        QStringLiteral("terminator"), QStringLiteral("wezterm"), QStringLiteral("xterm"), QStringLiteral("urxvt") };
    const QString name = windowClass.toLower();
    for (const QString& terminal : kTerminals)
        if (name.contains(terminal))
            return Keystroke::ctrlShiftV;
    return Keystroke::ctrlV;
}

void KWinFakeInputInjector::afterKeysReleased(int timeoutMs, std::function<void()> done)
{
    if (!m_shortcuts || !m_shortcuts->anyHeld()) {
        done();
        return;
    }
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    const auto fire = [once] {
        if (auto f = std::exchange(*once, {}))
            f();
    };
    m_shortcuts->whenReleased(fire);
    QTimer::singleShot(timeoutMs, QCoreApplication::instance(), fire);
}

// The paste service calls this once the shortcut's keys are up (afterKeysReleased).
bool KWinFakeInputInjector::sendKeystroke(Keystroke keystroke)
{
    if (x11WindowInFront())
        return m_x11.sendKeystroke(keystroke);
    const QString windowClass = m_activeWindow ? m_activeWindow->activeClass() : QString();
    const Keystroke chosen = waylandKeystroke(windowClass);
    qCDebug(lcWayland).noquote() << "keystroke" << int(chosen) << "through fake input into" << windowClass;
    send(chosen);
    return true;
}

void KWinFakeInputInjector::send(Keystroke keystroke)
{
    org_kde_kwin_fake_input* input = m_connection.fakeInput();
    const auto key = [input](quint32 code, quint32 state) { org_kde_kwin_fake_input_keyboard_key(input, code, state); };
    // Modifiers still held from the shortcut would change the chord.
    for (quint32 code : { kLeftCtrl, kRightCtrl, kLeftShift, kRightShift, kLeftAlt, kRightAlt, kLeftMeta, kRightMeta })
        key(code, kReleased);
    std::vector<quint32> chord; // pressed in this order, released in reverse
    switch (keystroke) {
    case Keystroke::ctrlV: chord = { kLeftCtrl, keyTypingV() }; break;
    case Keystroke::ctrlShiftV: chord = { kLeftCtrl, kLeftShift, keyTypingV() }; break;
    case Keystroke::shiftInsert: chord = { kLeftShift, kInsert }; break;
    }
    for (quint32 code : chord)
        key(code, kPressed);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it)
        key(*it, kReleased);
    // The compositor takes the requests in order, and has taken them all when its answer comes:
    // no timer stands between a key's press and its release.
    if (!m_connection.roundtrip())
        qCWarning(lcWayland) << "the Wayland connection ended while the keystroke was sent";
}
