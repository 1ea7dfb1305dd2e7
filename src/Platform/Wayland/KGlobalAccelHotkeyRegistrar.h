#pragma once

#include "Platform/HotkeyRegistrar.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <set>
#include <vector>

// Global shortcuts held by KDE's shortcut service (org.kde.kglobalaccel, served by KWin), which
// takes the keys whatever window has the keyboard. Each of the program's shortcuts is one action of
// a component named after the program, under its lasting name (HotkeyName) and named by what it
// does, so that a new key moves to the same action; presses and releases arrive as the
// component's signals. The first registration takes back what a run that ended without letting go
// left held, and drops actions that older builds named by their keys; quit() lets every action go.
class KGlobalAccelHotkeyRegistrar final : public QObject, public HotkeyRegistrar {
    Q_OBJECT
public:
    // The first keysym of the key at a stored code's position; 0 for none.
    using KeysymLookup = std::function<quint32(quint32 carbonKeyCode)>;

    // componentName: the program's id; friendlyName: what System Settings shows for it; keysyms:
    // null for the X keyboard map's (which Xwayland takes from the compositor).
    KGlobalAccelHotkeyRegistrar(const QString& componentName, const QString& friendlyName,
        QDBusConnection bus = QDBusConnection::sessionBus(), KeysymLookup keysyms = {});
    ~KGlobalAccelHotkeyRegistrar() override;

    // Whether the service answers on the bus.
    static bool available(const QDBusConnection& bus = QDBusConnection::sessionBus());

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    // A combination without a name gets an action named by its keys.
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyScope scope() const override { return HotkeyScope::everywhere; }
    QString mechanismDescription() const override;
    // A press the desktop ran the shortcut's command for acts as the service's own press.
    bool deliverPress(const QString& name) override;

    // Marks every action inactive, so the keys go back to the desktop while the program is not
    // running.
    void quit();

    // Longest wait for a held key's next repeat; a press after a longer silence is a new one.
    static constexpr double repeatGapSeconds = 1.0;

    // Whether a shortcut's keys are down now (pressed and not released yet).
    bool anyHeld() const { return !m_down.empty(); }
    // Runs done once no shortcut is held (at once when none is).
    void whenReleased(std::function<void()> done);

    // The Qt key code (key | modifiers) kglobalaccel takes for a combination; 0 when the key has no
    // Qt name.
    static int qtKeyCode(quint32 keysym, HotkeyModifiers modifiers);
    // What System Settings shows for one of the program's shortcuts (HotkeyName); empty for
    // another name.
    static QString actionTitle(const QString& name);

private Q_SLOTS:
    void onPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onReleased(const QString& component, const QString& action, qlonglong timestamp);

private:
    class Action;
    friend class Action;
    QStringList actionId(const QString& action, const QString& friendlyAction) const;
    HotkeyRegistrationPtr registerAction(const QString& name, const QString& title, int qtKey);
    void letGo(const QString& name);
    void release(Action* action);
    void takeBackLeftovers();
    bool connectComponent();

    QDBusConnection m_bus;
    KeysymLookup m_keysyms;
    QString m_component;
    QString m_friendly;
    bool m_connected = false;
    bool m_leftoversTaken = false;
    bool m_quitting = false;
    std::vector<Action*> m_actions;
    // Actions pressed and not released, with the time of the press or repeat that came last. The
    // entry outlives the action's registration (registered again while held, its repeats are the
    // same press); one whose last signal is older than a repeat's gap lost its release.
    std::map<QString, double> m_down;
    std::vector<std::function<void()>> m_releaseWaiters;
};
