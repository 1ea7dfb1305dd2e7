/*
 * Turns shortcuts into passive key grabs on the root window and delivers their presses.
 * registerHotkey grabs the key in four lock variants and probes whether another client has grabbed
 * one of the shortcut's modifier keys. It returns a Grab, and destroying that Grab drops the
 * server grab once no other Grab shares its keycode and mask. The first registration installs the
 * event filter and starts watching root properties. Key events then go through nativeEventFilter,
 * which tracks held keys to suppress auto-repeat, and property events through rootPropertyChanged,
 * which may post the hotkey-change notification so the owners register again.
 */
#include "Platform/X11/X11HotkeyRegistrar.h"

#include "Foundation/Clock.h"
#include "Foundation/NotificationCenter.h"
#include "Platform/CarbonKeyMap.h"
#include "Platform/X11/X11Connection.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

Q_LOGGING_CATEGORY(lcHotkeys, "HotkeyRegistrar")

namespace {
// These are the modifiers that count when matching a press; Caps Lock and Num Lock are left out,
// so a press with them on still matches. Example: Control+Shift with Caps Lock on arrives as state
// 0x7 and masks to 0x5.
constexpr quint16 kRelevantMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
constexpr quint32 kNumLockKeysym = 0xff7f;

HotkeyRegistrar* s_override = nullptr;

// Maps the portable modifier flags to X modifier bits: command to Mod4, option to Mod1. Example:
// control+shift gives 0x4 | 0x1 = 0x5.
quint16 xMask(HotkeyModifiers m)
{
    quint16 mask = 0;
    if (m.command)
        mask |= XCB_MOD_MASK_4;
    if (m.option)
        mask |= XCB_MOD_MASK_1;
    if (m.control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (m.shift)
        mask |= XCB_MOD_MASK_SHIFT;
    return mask;
}
} // namespace

// A replacement installed through setShared wins; otherwise one registrar with the default scope
// is built on first use.
HotkeyRegistrar& HotkeyRegistrar::shared()
{
    if (s_override)
        return *s_override;
    static X11HotkeyRegistrar registrar;
    return registrar;
}

void HotkeyRegistrar::setShared(HotkeyRegistrar* registrar)
{
    s_override = registrar;
}

// One registration handed to a caller. Several may share a keycode and mask, and the server grab
// stays until the last of them is destroyed.
class X11HotkeyRegistrar::Grab final : public HotkeyRegistration {
public:
    Grab(X11HotkeyRegistrar* owner, quint8 keycode, quint16 mask, std::vector<quint16> variants)
        : owner(owner), keycode(keycode), mask(mask), variants(std::move(variants))
    {
    }
    // Unlinks itself from the owner, which ungrabs the key when no other registration still needs
    // it; the owner must outlive every Grab.
    ~Grab() override { owner->remove(this); }
    void press() { fireKeyDown(); }

    X11HotkeyRegistrar* owner;
    quint8 keycode;
    quint16 mask;
    // The four masks grabbed on the server are kept here so that removal ungrabs exactly those,
    // even if the Num Lock bit is found elsewhere later.
    std::vector<quint16> variants;
    QString name; // the shortcut's lasting name; empty for an unnamed one
};

X11HotkeyRegistrar::X11HotkeyRegistrar(HotkeyScope scope)
    : m_scope(scope)
{
}

QString X11HotkeyRegistrar::mechanismDescription() const
{
    if (m_scope == HotkeyScope::x11WindowsOnly)
        return QStringLiteral("Works only while an X11 window is in front: this desktop offers no shortcut service "
                              "that Brinvo can use.");
    return QStringLiteral("Works in every window, whichever app is in front.");
}

X11HotkeyRegistrar::~X11HotkeyRegistrar()
{
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<HotkeyKey> X11HotkeyRegistrar::key(quint32 carbonKeyCode) const
{
    // Only keys that have an X keycode in the map can be grabbed; any other key yields none.
    if (!CarbonKeyMap::xKeycode(carbonKeyCode))
        return std::nullopt;
    return HotkeyKey { carbonKeyCode };
}

bool X11HotkeyRegistrar::hasDisplay() const
{
    return X11Connection::connection() != nullptr;
}

// Finds the modifier bit that Num Lock is mapped to, defaulting to Mod2 when the keysym has no
// keycode or the mapping can't be read. The modifier map holds keycodes_per_modifier codes for
// each of its eight rows. A row holding any of Num Lock's keycodes gives its bit, and the last
// such row wins. Example: Num Lock found in row 3 gives 1 << 3 = 0x08.
quint16 X11HotkeyRegistrar::numLockMask() const
{
    auto* c = X11Connection::connection();
    quint16 result = XCB_MOD_MASK_2;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return result;
    // A zero-terminated array of keycodes, which the inner loop below walks and which is freed at
    // the end.
    xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols, kNumLockKeysym);
    xcb_key_symbols_free(symbols);
    if (!numLock)
        return result;
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (reply) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perMod = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod)
            for (int i = 0; i < perMod; ++i)
                for (const xcb_keycode_t* k = numLock; *k; ++k)
                    if (codes[mod * perMod + i] == *k)
                        result = quint16(1 << mod);
        free(reply);
    }
    free(numLock);
    return result;
}

HotkeyRegistrationPtr X11HotkeyRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    auto* c = X11Connection::connection();
    const auto keycode = CarbonKeyMap::xKeycode(key.carbonKeyCode);
    // Returns null when the shortcut can't be grabbed: no display, an unmapped key, a refused grab
    // or a taken modifier key.
    if (!c || !keycode) {
        qCWarning(lcHotkeys) << "no X display: shortcut not registered";
        return nullptr;
    }
    // Installed once, with the first registration; the window manager watch starts at the same
    // time.
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
        watchWindowManager();
    }
    const quint16 mask = xMask(modifiers);
    const quint16 numLock = numLockMask();
    // A grab matches the exact modifier state, so the shortcut is grabbed alone, with Caps Lock,
    // with Num Lock and with both. Example: control with Num Lock on Mod2 gives 0x4, 0x6, 0x14 and
    // 0x16.
    std::vector<quint16> variants = { mask, quint16(mask | XCB_MOD_MASK_LOCK), quint16(mask | numLock),
        quint16(mask | XCB_MOD_MASK_LOCK | numLock) };
    const quint32 root = X11Connection::rootWindow();

    // A second registration of the same keycode and mask shares the server grab already held
    // instead of grabbing again.
    const bool heldAlready = std::any_of(m_grabs.begin(), m_grabs.end(),
        [&](Grab* g) { return g->keycode == *keycode && g->mask == mask; });
    if (!heldAlready) {
        // All four checked requests go out before any is waited on, so the checks that follow wait
        // on the server about once rather than four times.
        std::vector<xcb_void_cookie_t> cookies;
        for (quint16 v : variants)
            cookies.push_back(xcb_grab_key_checked(c, 1, root, v, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        for (auto cookie : cookies) {
            // An error means the server refused that grab, as when another client holds the same
            // key and modifiers.
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                refused = true;
                free(error);
            }
        }
        // Checked only after the key grab succeeded, since the probe grabs the modifier keys
        // themselves.
        if (!refused && modifierKeyTaken(mask)) {
            qCWarning(lcHotkeys) << "another client grabs a modifier key of the shortcut by itself: it would never reach us";
            refused = true;
        }
        if (refused) {
            // An ungrab affects only this client's grabs, so the variants that succeeded are
            // undone and those held by another client stay theirs.
            for (quint16 v : variants)
                xcb_ungrab_key(c, *keycode, root, v);
            xcb_flush(c);
            return nullptr;
        }
    }
    // The caller owns the registration; the registrar keeps only a raw pointer, which the Grab's
    // destructor takes out again.
    auto grab = std::make_unique<Grab>(this, *keycode, mask, std::move(variants));
    m_grabs.push_back(grab.get());
    return grab;
}

// The name is set only after the grab succeeded, so deliverPress can find it; a failed
// registration carries no name.
HotkeyRegistrationPtr X11HotkeyRegistrar::registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
{
    HotkeyRegistrationPtr registration = registerHotkey(key, modifiers);
    if (registration)
        static_cast<Grab*>(registration.get())->name = name;
    return registration;
}

// An empty name matches nothing, so unnamed shortcuts are never delivered this way. Matches are
// collected first and checked for still being registered before each press, because a handler may
// destroy registrations. The result tells whether any registration bore the name, even if none was
// still present to press.
bool X11HotkeyRegistrar::deliverPress(const QString& name)
{
    std::vector<Grab*> hits;
    for (Grab* g : m_grabs)
        if (!name.isEmpty() && g->name == name)
            hits.push_back(g);
    for (Grab* g : hits)
        if (std::find(m_grabs.begin(), m_grabs.end(), g) != m_grabs.end())
            g->press();
    return !hits.empty();
}

// Probes by grabbing each modifier key of the mask in every state it can be pressed from. An error
// on any probe means another client holds that grab, and probes that succeed are ungrabbed at
// once.
bool X11HotkeyRegistrar::modifierKeyTaken(quint16 mask) const
{
    auto* c = X11Connection::connection();
    auto* mapping = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!mapping)
        return false;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
    const int perModifier = mapping->keycodes_per_modifier;
    const quint16 numLock = numLockMask();
    const quint32 root = X11Connection::rootWindow();
    // Each modifier key may be pressed with any of the shortcut's other modifiers already down,
    // with or without the locks: a grab of the key itself in any of those states (a window
    // manager's menu key) takes the keyboard before the shortcut's key comes.
    struct Probe {
        quint8 keycode;
        quint16 state;
        xcb_void_cookie_t cookie;
    };
    std::vector<Probe> probes;
    for (int modifier = 0; modifier < 8; ++modifier) {
        const quint16 bit = quint16(1 << modifier);
        if (!(mask & bit))
            continue;
        const quint16 others = mask & ~bit;
        for (int i = 0; i < perModifier; ++i) {
            const quint8 keycode = codes[modifier * perModifier + i];
            if (!keycode)
                continue;
            // Walks every subset of the other modifiers, from all of them down to none, by the
            // submask step. Example: for Control in Control+Shift+Mod4, others is 0x41 and the
            // states are 0x41, 0x40, 0x01 and 0x00.
            for (quint16 before = others;; before = quint16((before - 1) & others)) {
                for (quint16 locks : { quint16(0), quint16(XCB_MOD_MASK_LOCK), numLock, quint16(XCB_MOD_MASK_LOCK | numLock) }) {
                    const quint16 state = before | locks;
                    probes.push_back({ keycode, state,
                        xcb_grab_key_checked(c, 1, root, state, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC) });
                }
                if (before == 0)
                    break;
            }
        }
    }
    // The mapping is not read again once the probes are sent; only their cookies remain.
    free(mapping);
    bool taken = false;
    for (const Probe& probe : probes) {
        if (xcb_generic_error_t* error = xcb_request_check(c, probe.cookie)) {
            taken = true;
            free(error);
        } else {
            // A probe that succeeded is this client's own grab on a modifier key, and it has to
            // go, or pressing that modifier would hand this client the keyboard.
            xcb_ungrab_key(c, probe.keycode, root, probe.state);
        }
    }
    xcb_flush(c);
    return taken;
}

// Called from a Grab's destructor, while its fields can still be read. The server grab goes only
// when no remaining Grab has the same keycode and mask, which mirrors the sharing in
// registerHotkey.
void X11HotkeyRegistrar::remove(Grab* grab)
{
    m_grabs.erase(std::remove(m_grabs.begin(), m_grabs.end(), grab), m_grabs.end());
    const bool stillHeld = std::any_of(m_grabs.begin(), m_grabs.end(),
        [&](Grab* g) { return g->keycode == grab->keycode && g->mask == grab->mask; });
    auto* c = X11Connection::connection();
    if (stillHeld || !c)
        return;
    const quint32 root = X11Connection::rootWindow();
    for (quint16 v : grab->variants)
        xcb_ungrab_key(c, grab->keycode, root, v);
    xcb_flush(c);
}

void X11HotkeyRegistrar::watchWindowManager()
{
    auto* c = X11Connection::connection();
    if (!c)
        return;
    const quint32 root = X11Connection::rootWindow();
    m_wmCheckAtom = X11Connection::atom("_NET_SUPPORTING_WM_CHECK");
    // Added to what Qt's connection selects on the root already.
    quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Setting the event mask replaces this client's whole selection on the window, so the root's
    // current selection, which Qt shares on this connection, is read and kept.
    if (auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr)) {
        mask |= attributes->your_event_mask;
        free(attributes);
    }
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    // The current window manager, compared against on each change of the check property.
    m_windowManager = windowManager();
    // Started beside the program (a session starting), the window manager may still be settling in.
    m_settleUntil = Clock::shared().monotonicNow() + settleSeconds;
}

// The window named by the root's _NET_SUPPORTING_WM_CHECK, or 0 when the property is missing.
quint32 X11HotkeyRegistrar::windowManager() const
{
    return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_SUPPORTING_WM_CHECK").value_or(0);
}

// A change of the check property to a different window restarts the settle time and asks the
// shortcuts to register again, while a change to the same window is ignored. Any other root
// property, while the window manager is settling, schedules one deferred check.
void X11HotkeyRegistrar::rootPropertyChanged(quint32 atom)
{
    const double now = Clock::shared().monotonicNow();
    if (atom == m_wmCheckAtom) {
        const quint32 wm = windowManager();
        if (wm == m_windowManager)
            return;
        m_windowManager = wm;
        m_settleUntil = now + settleSeconds;
        registerAgain(wm ? "the window manager changed" : "the window manager left");
        return;
    }
    // Outside the settle time nothing is checked, and a check that is already scheduled covers
    // this change too.
    if (now > m_settleUntil || m_recheckScheduled)
        return;
    // Checked once the events queued now are handled: a window manager sets many at once.
    m_recheckScheduled = true;
    QTimer::singleShot(0, &m_context, [this] {
        m_recheckScheduled = false;
        // Each distinct mask is probed once, however many grabs share it; the first taken one is
        // enough to register them all again.
        std::set<quint16> masks;
        for (const Grab* g : m_grabs)
            masks.insert(g->mask);
        for (quint16 mask : masks)
            if (modifierKeyTaken(mask)) {
                registerAgain("the window manager took a modifier key of a shortcut by itself");
                return;
            }
    });
}

// The notification is posted for after the current event, so its listeners run outside the event
// filter and outside the loops that called this.
void X11HotkeyRegistrar::registerAgain(const char* why)
{
    qCInfo(lcHotkeys).noquote() << why << "- the shortcuts register again";
    QTimer::singleShot(0, &m_context, [] {
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    });
}

bool X11HotkeyRegistrar::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    // Nothing is handled while no shortcut is registered, property changes included.
    if (eventType != "xcb_generic_event_t" || m_grabs.empty())
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const quint8 type = event->response_type & ~0x80;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Only the root's property changes matter, and the event is never swallowed, so Qt still
        // sees it.
        if (change->window == X11Connection::rootWindow())
            rootPropertyChanged(change->atom);
        return false;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    auto* keyEvent = reinterpret_cast<xcb_key_press_event_t*>(event);
    // The grab reports a key to our own window when that window has the focus: the release ends
    // the press wherever it arrives, or the next press would count as auto-repeat.
    if (type == XCB_KEY_RELEASE) {
        // A release is swallowed only when its key was counted as a grabbed press; other releases
        // pass on to Qt. Example: a press at time 100 fires. A repeat releases at 500, which is
        // noted here, and presses at 500, which is swallowed without firing. A real release at 700
        // followed by a press at 900 fires again.
        const bool wasDown = m_down.erase(keyEvent->detail) > 0;
        if (wasDown)
            m_releasedAt[keyEvent->detail] = keyEvent->time;
        return wasDown;
    }
    // While a widget of ours holds the keyboard (the shortcut recorder), keys are its own.
    if (keyEvent->root != keyEvent->event && QWidget::keyboardGrabber())
        return false;
    // The server's auto-repeat sends a release before each repeated press, with the same time.
    // (Detectable auto-repeat would drop those releases, but for the whole connection: Qt tells
    // its widgets' repeated keys by these same pairs.) A held shortcut's repeats are its own
    // whatever modifiers are still down: a hand lets go of them first.
    const auto released = m_releasedAt.find(keyEvent->detail);
    // A press whose time equals the key's last release is a repeat, whether or not the modifiers
    // still match a grab.
    const bool repeated = released != m_releasedAt.end() && released->second == keyEvent->time;
    if (released != m_releasedAt.end())
        m_releasedAt.erase(released);
    if (repeated) {
        m_down.insert(keyEvent->detail);
        return true;
    }
    const quint16 mask = keyEvent->state & kRelevantMask;
    Grab* match = nullptr;
    // This loop only decides whether any grab matches; the set to fire is built again below.
    for (Grab* g : m_grabs)
        if (g->keycode == keyEvent->detail && g->mask == mask)
            match = g;
    if (!match)
        return false;
    if (!m_down.insert(keyEvent->detail).second)
        return true; // auto-repeat
    // Handlers may drop registrations (re-registration): fire every match found now, by keycode+mask.
    std::vector<Grab*> hits;
    for (Grab* g : m_grabs)
        if (g->keycode == keyEvent->detail && g->mask == mask)
            hits.push_back(g);
    for (Grab* g : hits)
        if (std::find(m_grabs.begin(), m_grabs.end(), g) != m_grabs.end())
            g->press();
    // A matched press is swallowed, so Qt never handles it as a key for one of its windows.
    return true;
}
