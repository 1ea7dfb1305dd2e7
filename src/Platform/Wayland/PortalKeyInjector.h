#pragma once

#include "Platform/KeyInjector.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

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
class PortalKeyInjector final : public QObject, public KeyInjector {
    Q_OBJECT
public:
    // settings: where the restore token is kept, read at the first keystroke; desktop: the desktop
    // it is kept for (XDG_CURRENT_DESKTOP).
    PortalKeyInjector(std::function<KeyValueStore&()> settings, const QString& desktop,
        QDBusConnection bus = QDBusConnection::sessionBus());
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
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;

    // Where afterKeysReleased learns of the shortcut's release (the shortcut service's own
    // release signal); without it done runs at once.
    using ReleaseWaiter = std::function<void(int timeoutMs, std::function<void()> done)>;
    void setReleaseWaiter(ReleaseWaiter waiter) { m_releaseWaiter = std::move(waiter); }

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
    void sendNextKey();
    using Refused = std::function<void(const QString& error)>;
    void sendKey(int evdevCode, bool pressed, Refused refused = {}, QDBus::CallMode mode = QDBus::NoBlock);
    // Releases the keys a chord still holds down, at once: a desktop keeps a key held whose release
    // never came, and repeats it into whatever window has the keyboard.
    void releaseHeldKeys(QDBus::CallMode mode);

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
    std::deque<std::pair<int, bool>> m_keys; // still to send, one per step
    QTimer m_keyStep;
    std::vector<int> m_held; // pressed through the session and not released yet
};
