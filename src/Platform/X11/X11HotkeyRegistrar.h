#pragma once

#include "Platform/HotkeyRegistrar.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <map>
#include <set>
#include <vector>

// Global shortcuts as passive key grabs on the root window (also with Caps Lock and Num Lock on).
// Key presses arrive through a native event filter on Qt's connection, on the main thread. A
// window manager that starts (or replaces another) may take a modifier key of a shortcut by itself
// after the shortcut was granted: the shortcuts register again when the window manager changes,
// and while a new one settles in (its first seconds, as it sets up the root window) the live ones
// are checked again at each change of the root's properties; one found taken is told and registers
// again (and is refused).
class X11HotkeyRegistrar final : public HotkeyRegistrar, public QAbstractNativeEventFilter {
public:
    // x11WindowsOnly in a Wayland session, where the X server sees keys only while one of its
    // windows has the keyboard.
    explicit X11HotkeyRegistrar(HotkeyScope scope = HotkeyScope::everywhere);
    ~X11HotkeyRegistrar() override;

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers) override;
    // A press the desktop ran the shortcut's command for (its own key binding) acts as the grab's.
    bool deliverPress(const QString& name) override;
    bool hasDisplay() const override;
    HotkeyScope scope() const override { return m_scope; }
    QString mechanismDescription() const override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    class Grab;
    friend class Grab;
    void remove(Grab* grab);
    quint16 numLockMask() const;
    // Whether another client holds a grab of one of the mask's modifier keys by itself, so that
    // pressing it hands that client the keyboard.
    bool modifierKeyTaken(quint16 mask) const;
    // Starts watching the root window for the window manager (at the first grab).
    void watchWindowManager();
    quint32 windowManager() const;
    void rootPropertyChanged(quint32 atom);
    // The shortcuts register again (through the hotkey-change notification), after this event.
    void registerAgain(const char* why);

    // How long a window manager newly seen settles in.
    static constexpr double settleSeconds = 15.0;

    std::vector<Grab*> m_grabs;
    std::set<quint8> m_down; // grabbed keys currently held (auto-repeat is ignored)
    std::map<quint8, quint32> m_releasedAt; // server time of each grabbed key's last release
    bool m_filterInstalled = false;
    HotkeyScope m_scope;
    quint32 m_wmCheckAtom = 0;
    quint32 m_windowManager = 0; // the window of _NET_SUPPORTING_WM_CHECK; 0 for none
    double m_settleUntil = 0; // monotonic seconds
    bool m_recheckScheduled = false;
    QObject m_context; // for the deferred checks
};
