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
// stored as its preferred trigger (the desktop may let the user choose others). The desktop may
// ask the user at each bind, so the shortcuts are bound at most once a run, and not at all when the
// desktop lists them as bound already. Every Activated is a press (some desktops send no
// Deactivated); Deactivated is the release. A bind the desktop refuses hands the shortcuts to the
// fallback registrar, told as such. Where the portal frontend has the host registry the program's
// id is registered first, as newer frontends give a session only to a named program.
class PortalShortcutRegistrar final : public QObject, public HotkeyRegistrar {
    Q_OBJECT
public:
    // fallback: answers key() (the stored codes' keys) and holds the shortcuts once a bind failed;
    // appId: the id registered with the host registry.
    PortalShortcutRegistrar(HotkeyRegistrar& fallback, QString appId, QDBusConnection bus = QDBusConnection::sessionBus());
    ~PortalShortcutRegistrar() override;

    // Registers the app id where the registry answers, then opens the session, waiting at most
    // timeoutMs; false when the portal has no working backend (then this registrar holds nothing).
    bool open(int timeoutMs);
    // Closes the session, and a bind still waiting for the user (its dialog goes): the desktop
    // lets the keys go.
    void close();
    // Whether the desktop refused the bind, so that the fallback holds the shortcuts.
    bool bindFailed() const { return m_bindFailed; }
    // Runs with the response code when the desktop refuses the bind (1: the user cancelled).
    void setBindRefusedHandler(std::function<void(uint code)> handler) { m_bindRefused = std::move(handler); }

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers) override;
    bool hasDisplay() const override;
    HotkeyScope scope() const override;
    QString mechanismDescription() const override;
    bool deliverPress(const QString& name) override;
    std::optional<HotkeyConsentOffer> consentOffer() const override;
    bool hasConsent() const override;
    void setConsent(bool given) override;

    // Whether the desktop is expected to send Deactivated (true by default; GNOME's portal sends
    // none). A Deactivated that comes makes it true; a press of an id still down makes it false.
    void setReleaseExpected(bool expected) { m_sendsDeactivated = expected; }
    // Runs done once no shortcut is held, or after timeoutMs (at once when none is held, or where
    // the desktop sends no Deactivated).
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
    void bound(uint code, const QVariantMap& results, const QStringList& asked);
    void press(const QString& id);
    void released();

    HotkeyRegistrar& m_fallback;
    QString m_appId;
    QDBusConnection m_bus;
    QString m_session;
    bool m_bindScheduled = false;
    bool m_bindPending = false; // a bind asked and not answered
    QString m_bindRequest; // its request
    std::function<void(uint code)> m_bindRefused;
    bool m_bindFailed = false;
    uint m_bindCode = 0;
    QStringList m_held; // ids the desktop holds for the program
    std::vector<Registration*> m_live;
    std::set<QString> m_down; // ids pressed and not released
    bool m_sendsDeactivated = true; // false once a press came while its id was still down
    std::vector<std::shared_ptr<std::function<void()>>> m_releaseWaiters;
};
