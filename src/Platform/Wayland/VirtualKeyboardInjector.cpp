/*
 * Sends paste chords into the focused window through the virtual-keyboard protocol, or hands them
 * to the X11 injector while an X11 window is in front. The constructor listens to the seat's
 * keyboard, so that keymapTold keeps m_seatKeymap current. Each sendKeystroke does a round trip
 * that brings such news in, lets prepareKeyboard make or refresh the virtual keyboard from that
 * keymap, picks the chord by the activated app id and flushes its requests at once.
 */
#include "Platform/Wayland/VirtualKeyboardInjector.h"

#include "Platform/Wayland/ForeignToplevelWatch.h"
#include "Platform/Wayland/KWinFakeInputInjector.h"
#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QLoggingCategory>

#include <chrono>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

Q_DECLARE_LOGGING_CATEGORY(lcWayland)

namespace {
constexpr quint32 kKeymapFormatXkbV1 = 1; // wl_keyboard's and the virtual keyboard's
constexpr quint32 kPressed = 1, kReleased = 0;

quint32 nowMs()
{
    using namespace std::chrono;
    // Keeps the low 32 bits of a monotonic millisecond count, the width the key request's time
    // takes.
    return quint32(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A sealed memory file holding the keymap with its terminating NUL, as the protocol wants; -1
// when it cannot be made.
int keymapFile(const QByteArray& text)
{
    const int fd = memfd_create("brinvo-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The NUL is written too, which is why the size sent with the keymap is text.size() + 1.
    const QByteArray bytes = text + '\0';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // A failed or zero-byte write ends the attempt and closes the file, so the caller gets -1
        // rather than a partial keymap.
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += n;
    }
    // Once sealed, the file can no longer be resized or written, so what the compositor maps stays
    // what was written.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}
} // namespace

VirtualKeyboardInjector::VirtualKeyboardInjector(WaylandClipboardConnection& connection, ForeignToplevelWatch* toplevels,
    KeyInjector& x11, std::function<bool()> x11WindowInFront)
    : m_connection(connection)
    , m_toplevels(toplevels)
    , m_x11(x11)
    , m_x11WindowInFront(std::move(x11WindowInFront))
{
    // The seat's keyboard tells its keymap now and whenever another keyboard types.
    m_seatKeyboard = wl_seat_get_keyboard(connection.seat());
    static const wl_keyboard_listener listener = {
        &VirtualKeyboardInjector::keymapTold,
        /* enter */ [](void*, wl_keyboard*, quint32, wl_surface*, wl_array*) {},
        /* leave */ [](void*, wl_keyboard*, quint32, wl_surface*) {},
        /* key */ [](void*, wl_keyboard*, quint32, quint32, quint32, quint32) {},
        /* modifiers */ [](void*, wl_keyboard*, quint32, quint32, quint32, quint32, quint32) {},
        /* repeat_info */ [](void*, wl_keyboard*, int32_t, int32_t) {},
    };
    wl_keyboard_add_listener(m_seatKeyboard, &listener, this);
    // Sends the get_keyboard request now; the keymap event itself is read on a later dispatch or
    // round trip.
    connection.flush();
}

VirtualKeyboardInjector::~VirtualKeyboardInjector()
{
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
    if (m_seatKeyboard)
        wl_keyboard_destroy(m_seatKeyboard);
}

void VirtualKeyboardInjector::keymapTold(void* data, wl_keyboard*, quint32 format, int fd, quint32 size)
{
    auto* self = static_cast<VirtualKeyboardInjector*>(data);
    // Another format or an empty map leaves the keymap last told in place; the descriptor is
    // closed below either way.
    if (format == kKeymapFormatXkbV1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // Ours, told back once our keyboard typed, leaves the user's as it was.
            const QByteArray told(static_cast<const char*>(map), qstrnlen(static_cast<const char*>(map), size));
            // The comparison is with m_keymap->text, held without its NUL, and qstrnlen stops at
            // the first NUL, so an echo of the uploaded keymap matches byte for byte.
            if (!self->m_keymap || told != self->m_keymap->text)
                self->m_seatKeymap = told;
            munmap(map, size);
        }
    }
    ::close(fd);
}

bool VirtualKeyboardInjector::prepareKeyboard()
{
    // Nothing is uploaded while the current keymap was made from the seat's present one; the first
    // call always builds, as m_keymap starts empty.
    if (m_keymap && m_keymapMadeFrom == m_seatKeymap)
        return true;
    std::optional<VirtualKeymap> keymap = VirtualKeymap::forUserKeymap(m_seatKeymap);
    if (!keymap) {
        qCWarning(lcWayland) << "no keymap for the virtual keyboard could be made";
        return false;
    }
    const int fd = keymapFile(keymap->text);
    if (fd < 0) {
        qCWarning(lcWayland) << "the virtual keyboard's keymap could not be written to memory";
        return false;
    }
    if (!m_keyboard)
        m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_connection.virtualKeyboard(), m_connection.seat());
    // libwayland sends its own copy of the descriptor, so closing ours after the request is queued
    // does not take it from the compositor.
    zwp_virtual_keyboard_v1_keymap(m_keyboard, kKeymapFormatXkbV1, fd, quint32(keymap->text.size() + 1));
    ::close(fd);
    qCInfo(lcWayland).noquote() << "the virtual keyboard types with"
                                << (keymap->userLayout ? "the user's keymap" : "a US keymap (the user's has no Ctrl+V)");
    m_keymapMadeFrom = m_seatKeymap;
    m_keymap = std::move(keymap);
    return true;
}

void VirtualKeyboardInjector::afterKeysReleased(int timeoutMs, std::function<void()> done)
{
    m_x11.afterKeysReleased(timeoutMs, std::move(done));
}

bool VirtualKeyboardInjector::sendKeystroke(Keystroke keystroke)
{
    if (m_x11WindowInFront && m_x11WindowInFront())
        return m_x11.sendKeystroke(keystroke);
    // The window activated and the keymap as the compositor has them now.
    if (!m_connection.roundtrip()) {
        qCWarning(lcWayland) << "the Wayland connection ended; no keystroke sent";
        return false;
    }
    if (!prepareKeyboard())
        return false;
    // Without a toplevel watch or an activated app id, the id stays empty; waylandKeystroke
    // chooses from the id alone, and the keystroke passed in is not used on this path.
    const QString appId = m_toplevels ? m_toplevels->activatedAppId().value_or(QString()) : QString();
    const Keystroke chosen = KWinFakeInputInjector::waylandKeystroke(appId);
    qCDebug(lcWayland).noquote() << "keystroke" << int(chosen) << "through the virtual keyboard into" << appId;
    const quint32 time = nowMs();
    // For Ctrl+V the requests are: Control down, modifiers set to controlMask in m_keymap->group,
    // v down, v up, Control up, modifiers cleared to 0. All of them carry the same time, and
    // latched and locked stay 0.
    for (const VirtualKeymap::Step& step : m_keymap->chord(chosen)) {
        if (step.kind == VirtualKeymap::Step::Kind::key)
            zwp_virtual_keyboard_v1_key(m_keyboard, time, step.code, step.pressed ? kPressed : kReleased);
        else
            zwp_virtual_keyboard_v1_modifiers(m_keyboard, step.code, 0, 0, m_keymap->group);
    }
    m_connection.flush();
    return true;
}
