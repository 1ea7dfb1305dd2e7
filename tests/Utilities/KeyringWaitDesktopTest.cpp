#include "TestWait.h"

#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QThread>

#include <gtest/gtest.h>

// A read of the stored sign-in that a keyring leaves unanswered, on a Secret Service that answers a
// search but not the read itself: what the program then says it waits for follows what the keyring
// tells of its state. GNOME Keyring reports an entry locked together with its collection; KeePassXC
// also reports as locked an entry of its unlocked database that a program has not been allowed to
// read yet, while its approval window is open.

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");
const QString kItem = kCollection + QStringLiteral("/7");

// The Secret Service's answers to a search and to its collection's Locked property; every other
// call is held unanswered (a prompt waiting for the user) until release().
class WaitingSecretService : public QDBusVirtualObject {
public:
    explicit WaitingSecretService(bool collectionLocked)
        : m_collectionLocked(collectionLocked)
    {
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() == QLatin1String("org.freedesktop.Secret.Service") && message.member() == QLatin1String("SearchItems")) {
            connection.send(message.createReply({ QVariant::fromValue(QList<QDBusObjectPath>()),
                QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(kItem) }) }));
            return true;
        }
        const QVariantList args = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && message.member() == QLatin1String("Get")
            && args.size() == 2 && args.at(1).toString() == QLatin1String("Locked")) {
            const bool locked = message.path() == kCollection ? m_collectionLocked : true;
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(locked))));
            return true;
        }
        QMutexLocker lock(&m_mutex);
        m_held.append(message);
        return true;
    }
    // Answers every held call with a failure, as a keyring whose window was closed.
    void release(const QDBusConnection& connection)
    {
        QMutexLocker lock(&m_mutex);
        for (const QDBusMessage& held : std::exchange(m_held, {}))
            connection.send(held.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("closed")));
    }

private:
    const bool m_collectionLocked;
    QMutex m_mutex;
    QList<QDBusMessage> m_held;
};

struct Case {
    const char* name;
    bool collectionLocked;
    SecretStore::Wait wait;
    const QString& notice;
    const char* wizard;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class KeyringWaitDesktopTest : public ::testing::TestWithParam<Case> { };

} // namespace

TEST_P(KeyringWaitDesktopTest, TheWaitIsToldAsTheKeyringTellsIt)
{
    const Case& c = GetParam();
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value());
    QThread thread;
    thread.start();
    WaitingSecretService keyring(c.collectionLocked);
    keyring.moveToThread(&thread);
    const QString name = QStringLiteral("fake-secrets-") + QString::fromLatin1(c.name);
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    ASSERT_TRUE(connection.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &keyring, QDBusConnection::SubPath));
    ASSERT_TRUE(connection.registerService(kService));

    KeychainSecretStore store(QString::fromLatin1(Settings::keychainService), 1000);
    const SecretStore::Lookup found = store.lookup(QString::fromLatin1(Settings::deviceTokenKey));
    EXPECT_EQ(found.kind, SecretStore::Lookup::Kind::noAnswer);
    EXPECT_EQ(int(found.wait), int(c.wait));
    EXPECT_EQ(VeskelAccount::launchWaitText(found.wait).toStdString(), c.notice.toStdString());
    EXPECT_STREQ(OnboardingWindowController::waitingForKeyringText(found.wait), c.wizard);

    keyring.release(connection);
    connection.unregisterService(kService);
    connection.unregisterObject(QStringLiteral("/org/freedesktop/secrets"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(name);
    thread.quit();
    thread.wait();
}

INSTANTIATE_TEST_SUITE_P(Keyrings, KeyringWaitDesktopTest,
    ::testing::Values(Case { "LockedCollection", true, SecretStore::Wait::unlock, VeskelAccount::launchWaitMessage,
                          OnboardingWindowController::kWaitingForKeyring },
        Case { "AccessNotYetAllowed", false, SecretStore::Wait::approval, VeskelAccount::launchApprovalMessage,
            OnboardingWindowController::kWaitingForApproval }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
