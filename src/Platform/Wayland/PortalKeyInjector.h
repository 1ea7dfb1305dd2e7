#pragma once

#include "Platform/KeyInjector.h"

#include "Foundation/Clock.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class KeyValueStore;

// Keystrokes through the desktop's RemoteDesktop portal, keyboard only. The first keystroke opens
// one session kept for the program's life: the desktop asks the user once (GNOME: "Allow remote
// interaction", then Share) and the keystroke goes once the user agreed. Where the portal keeps
// the consent (version 2) its restore token is kept with the settings, one per desktop (a token is
// its portal's alone), so later runs are not asked again. A refusal, a cancelled dialog or a portal that fails is told in a notification
// (the text stays on the clipboard); the next keystroke asks again. A session the desktop ended,
// told or not, is replaced by a new one at the next keystroke, which then goes through it.
// A chord's keys go one at a time, each once the desktop answered the one before (it may take
// keys sent together in another order): the modifiers pressed, the key pressed and released, the
// modifiers released; no timer stands between a key's press and its release.
class PortalKeyInjector final : public QObject, public KeyInjector {
    Q_OBJECT
public:
    // settings: where the restore token is kept, read at the first keystroke; desktop: the desktop
    // it is kept for (XDG_CURRENT_DESKTOP).
    PortalKeyInjector(std::function<KeyValueStore&()> settings, const QString& desktop,
        QDBusConnection bus = QDBusConnection::sessionBus(), Clock& clock = Clock::shared());
    ~PortalKeyInjector() override;

    // The settings key of the desktop's restore token.
    static QString restoreTokenKey(const QString& desktop);
    // Whether the portal offers keyboard input.
    static bool available(const QDBusConnection& bus = QDBusConnection::sessionBus());

    bool sendKeystroke(Keystroke keystroke) override;
    // Keystrokes for an X11 window in front go to x11 instead (no consent needed there); without
    // it every keystroke goes through the portal.
    void setX11Injector(KeyInjector* x11, std::function<bool()> x11WindowInFront)
    {
        m_x11 = x11;
        m_x11WindowInFront = std::move(x11WindowInFront);
    }
    // Where the compositor tells the class of the native window in front (KWin): the keystroke
    // for it goes by that class (Ctrl+Shift+V for a terminal), not by the one asked for.
    void setNativeWindowClass(std::function<QString()> windowClass) { m_nativeClass = std::move(windowClass); }
    // With a release waiter, once it tells the shortcut's release. Without one (the desktop runs
    // a command for the shortcut and tells no release) once the keyboard is quiet: the keys the
    // X server has down are up (the X11 injector's wait) and no shortcut press came for longer
    // than the repeat delay, as a held shortcut repeats its press.
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;
    void shortcutDelivered() override;

    // Where afterKeysReleased learns of the shortcut's release (the shortcut service's own
    // release signal).
    using ReleaseWaiter = std::function<void(int timeoutMs, std::function<void()> done)>;
    void setReleaseWaiter(ReleaseWaiter waiter) { m_releaseWaiter = std::move(waiter); }
    // The keyboard's repeat delay in milliseconds, read at each wait; 660 without it.
    void setRepeatDelay(std::function<int()> repeatDelayMs) { m_repeatDelayMs = std::move(repeatDelayMs); }
    // How much longer than the repeat delay the keyboard stays quiet before a keystroke goes.
    static constexpr int quietMarginMs = 300;

    enum class State { idle, starting, started };
    State state() const { return m_state; }

    // After the consent the desktop gives the keyboard back to the window in front only once its
    // dialog has gone, which is after the portal's answer: a keystroke waiting for the consent goes
    // this long after the answer, as one sent at once reaches the closing dialog.
    static constexpr int consentSettleMs = 500;

private Q_SLOTS:
    void onSessionClosed(const QVariantMap& details);

private:
    void startSession();
    void selectDevices();
    void start();
    void fail(uint code, const char* step);
    // Closes the session, if any, and forgets it.
    void endSession();
    // renewOnRefusal: a session the desktop no longer knows is replaced and the keystroke sent
    // through the new one; otherwise the keystroke is told as not pasted.
    void sendChord(Keystroke keystroke, bool renewOnRefusal);
    using Refused = std::function<void(const QString& error)>;
    struct Step {
        int evdevCode;
        bool pressed;
        Refused refused; // for a chord's first key: the desktop refused the session's keys
    };
    // Sends the next key unless the one before is still unanswered.
    void sendNextStep();
    void onKeyAnswered(quint64 serial, const QString& error);
    QDBusMessage keyMessage(int evdevCode, bool pressed);
    // Releases the keys a chord still holds down, at once, and drops the steps still to send: a
    // desktop keeps a key held whose release never came, and repeats it into whatever window has
    // the keyboard.
    void releaseHeldKeys(QDBus::CallMode mode);
    void waitUntilQuiet(double deadline, std::function<void()> done);

    std::function<KeyValueStore&()> m_settings;
    QString m_tokenKey;
    QDBusConnection m_bus;
    State m_state = State::idle;
    QString m_session;
    uint m_version = 0;
    std::optional<Keystroke> m_pending;
    ReleaseWaiter m_releaseWaiter;
    KeyInjector* m_x11 = nullptr;
    std::function<bool()> m_x11WindowInFront;
    std::function<QString()> m_nativeClass;
    Clock& m_clock;
    std::function<int()> m_repeatDelayMs;
    std::optional<double> m_lastShortcut; // monotonic time of the last shortcut press told
    std::deque<Step> m_steps; // still to send
    Refused m_stepRefused; // of the key on its way
    bool m_unanswered = false; // the key on its way
    quint64 m_stepSerial = 0; // answers of an older serial are for keys dropped since
    std::vector<int> m_held; // pressed through the session and not released yet
};
