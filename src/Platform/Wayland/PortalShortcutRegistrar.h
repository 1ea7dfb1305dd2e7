#pragma once

#include "Platform/HotkeyRegistrar.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <set>
#include <vector>

// Global shortcuts through the desktop's GlobalShortcuts portal: one session for the program's
// life, to which the live shortcuts are bound by their lasting names, each with the keys the user
// stored as its preferred trigger (the desktop may let the user choose others). Activated and
// Deactivated are the press and the release. Where the portal frontend has the host registry the
// program's id is registered first, as newer frontends give a session only to a named program.
class PortalShortcutRegistrar final : public QObject, public HotkeyRegistrar {
    Q_OBJECT
public:
    // keys: answers key() (the stored codes' keys); appId: the id registered with the host registry.
    PortalShortcutRegistrar(HotkeyRegistrar& keys, QString appId, QDBusConnection bus = QDBusConnection::sessionBus());
    ~PortalShortcutRegistrar() override;

    // Registers the app id where the registry answers, then opens the session, waiting at most
    // timeoutMs; false when the portal has no working backend (then this registrar holds nothing).
    bool open(int timeoutMs);

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyScope scope() const override { return HotkeyScope::everywhere; }
    QString mechanismDescription() const override;

    // Runs done once no shortcut is held, or after timeoutMs (at once when none is held).
    void whenReleased(int timeoutMs, std::function<void()> done);

    // The portal's name for a combination ("CTRL+ALT+space"); empty for a key without a keysym.
    static QString trigger(HotkeyKey key, HotkeyModifiers modifiers);

private Q_SLOTS:
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);

private:
    class Registration;
    friend class Registration;
    void scheduleBind();
    void bind();
    void released();

    HotkeyRegistrar& m_keys;
    QString m_appId;
    QDBusConnection m_bus;
    QString m_session;
    bool m_bindScheduled = false;
    std::vector<Registration*> m_live;
    std::set<QString> m_down; // ids pressed and not released
    std::vector<std::shared_ptr<std::function<void()>>> m_releaseWaiters;
};
