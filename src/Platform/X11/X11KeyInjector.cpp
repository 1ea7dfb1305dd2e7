/*
 * Types paste chords through the XTEST extension on Qt's connection and waits for the user's keys
 * to come up. sendKeystroke releases any modifier keys the user still holds and looks up keycodes
 * by keysym, with fixed fallbacks. It then presses the chord, releases it in reverse and ends with
 * a round trip. afterKeysReleased takes a snapshot of the keys down now and polls the server's key
 * map on the Clock until those keys are up or a deadline passes.
 */
#include "Platform/X11/X11KeyInjector.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Platform/CarbonKeyMap.h"
#include "Platform/X11/X11Connection.h"

#include <QCoreApplication>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace {
KeyInjector* s_override = nullptr;

constexpr quint32 kControlL = 0xffe3;
constexpr quint32 kShiftL = 0xffe1;
constexpr quint32 kLowerV = 0x0076;
constexpr quint32 kInsert = 0xff63;

// Gives the first keycode bound to the keysym, or the fallback when there is no symbol table or
// the keysym is unbound.
quint8 keycodeFor(xcb_key_symbols_t* symbols, quint32 keysym, quint8 fallback)
{
    xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, keysym) : nullptr;
    quint8 code = (codes && codes[0]) ? codes[0] : fallback;
    free(codes);
    return code;
}

using KeyMap = std::array<quint8, 32>; // one bit per keycode

// The server's key map is 32 bytes, one bit per keycode from 0 to 255; none when the request
// fails.
std::optional<KeyMap> keysDown(xcb_connection_t* c)
{
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (!reply)
        return std::nullopt;
    KeyMap keys;
    std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    free(reply);
    return keys;
}

// Tells whether any key set in held is still set in now, so keys pressed after the snapshot don't
// count. Called with the same map twice, it tells whether any key is down at all.
bool anyStillDown(const KeyMap& held, const KeyMap& now)
{
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i] & now[i])
            return true;
    return false;
}

struct ReleaseWait {
    KeyMap held;
    double deadline;
    std::function<void()> done;
};

// Each poll schedules the next, and the shared state keeps the snapshot and callback alive across
// them. Polling stops, and done runs once, when the server stops answering, the held keys are all
// up or the deadline has passed.
void pollRelease(std::shared_ptr<ReleaseWait> wait)
{
    Clock& clock = Clock::shared();
    clock.schedule(X11KeyInjector::releasePollSeconds, QCoreApplication::instance(), [wait, &clock] {
        auto* c = X11Connection::connection();
        const auto now = c ? keysDown(c) : std::nullopt;
        if (!now || !anyStillDown(wait->held, *now) || clock.monotonicNow() >= wait->deadline) {
            wait->done();
            return;
        }
        pollRelease(wait);
    });
}

// Keycodes of modifier keys that are held down now.
std::vector<quint8> heldModifiers(xcb_connection_t* c)
{
    std::vector<quint8> held;
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    auto* mapping = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (keys && mapping) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int count = xcb_get_modifier_mapping_keycodes_length(mapping);
        for (int i = 0; i < count; ++i) {
            const quint8 code = codes[i];
            // Keycode k is bit k % 8 of byte k / 8; for example, keycode 50 is bit 2 of byte 6.
            // Zero entries pad the modifier rows and are skipped.
            if (code && (keys->keys[code / 8] & (1 << (code % 8))))
                held.push_back(code);
        }
    }
    free(keys);
    free(mapping);
    return held;
}
} // namespace

KeyInjector& KeyInjector::shared()
{
    if (s_override)
        return *s_override;
    static X11KeyInjector injector;
    return injector;
}

void KeyInjector::setShared(KeyInjector* injector)
{
    s_override = injector;
}

bool X11KeyInjector::sendKeystroke(Keystroke keystroke)
{
    auto* c = X11Connection::connection();
    if (!c)
        return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present)
        return false;
    const quint32 root = X11Connection::rootWindow();
    auto fake = [&](quint8 type, quint8 code) { xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0); };

    // Modifiers still held are released first, so the server doesn't combine them with the chord
    // that follows.
    for (quint8 code : heldModifiers(c))
        fake(XCB_KEY_RELEASE, code);

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    const quint8 control = keycodeFor(symbols, kControlL, 37);
    const quint8 shift = keycodeFor(symbols, kShiftL, 50);
    const quint8 v = keycodeFor(symbols, kLowerV, CarbonKeyMap::xKeycode(9).value_or(55));
    const quint8 insert = keycodeFor(symbols, kInsert, 118);
    xcb_key_symbols_free(symbols);

    std::vector<quint8> chord; // pressed in this order, released in reverse
    switch (keystroke) {
    case Keystroke::ctrlV: chord = { control, v }; break;
    case Keystroke::ctrlShiftV: chord = { control, shift, v }; break;
    case Keystroke::shiftInsert: chord = { shift, insert }; break;
    }
    for (quint8 code : chord)
        fake(XCB_KEY_PRESS, code);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it)
        fake(XCB_KEY_RELEASE, *it);
    // One request after the other and a round trip: the server has taken every key, in order,
    // when this returns; no timer stands between a press and its release.
    auto* answer = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    // True once the server has answered the round trip.
    const bool taken = answer != nullptr;
    free(answer);
    return taken;
}

void X11KeyInjector::afterKeysReleased(int timeoutMs, std::function<void()> done)
{
    auto* c = X11Connection::connection();
    const auto held = c ? keysDown(c) : std::nullopt;
    // Without an application there is no event loop to post to, so done runs at once.
    if (!QCoreApplication::instance()) {
        done();
        return;
    }
    // When there is nothing to wait for (no key down, no answer from the server, or no time
    // allowed), done still runs later on the main thread rather than inside this call.
    if (!held || !anyStillDown(*held, *held) || timeoutMs <= 0) {
        MainThread::post(std::move(done));
        return;
    }
    Clock& clock = Clock::shared();
    // Example: 300 ms gives a deadline 0.3 s ahead, which is about 15 polls at 0.02 s apart.
    pollRelease(std::make_shared<ReleaseWait>(ReleaseWait { *held, clock.monotonicNow() + timeoutMs / 1000.0, std::move(done) }));
}
