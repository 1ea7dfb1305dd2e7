#include "../Services/Veskel/AccountServiceFixture.h"

#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/KeychainSecretStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>

// The test desktop's session bus has no keyring service (no Secret Service, no KWallet), as in a
// plain window-manager session.

namespace {

const QString kToken = QStringLiteral("tok-no-keyring-4711");

// Files under the folder whose contents hold the text.
QStringList filesHolding(const QString& folder, const QByteArray& text)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.size() < 50'000'000 && f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            found << f.fileName();
    }
    return found;
}

class NoKeyringDesktopTest : public AccountServiceTest { };

} // namespace

TEST_F(NoKeyringDesktopTest, TheSignInHoldsInMemoryForTheSessionAndTheUserIsToldWhatKeepsIt)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
    auto keyring = std::make_shared<KeychainSecretStore>(QString::fromLatin1(Settings::keychainService));
    // The store says in its own words that there is no keyring, and a removal has nothing to do.
    const SecretStore::Status refused = keyring->set(QStringLiteral("x"), QStringLiteral("probe"));
    EXPECT_TRUE(SecretStore::isNoService(refused)) << (refused.ok() ? "stored" : refused.error().toStdString());
    EXPECT_TRUE(keyring->removeValue(QStringLiteral("probe")).ok());

    ScopedSettings scoped(keyring);
    Settings& settings = scoped.settings;
    settings.setVeskelServerURLString(fake.rootURL().toString());
    VeskelAccount account(clock, [](const QUrl&) { return true; });
    QStringList shown;
    account.setNotifier([&](const QString& title, const QString& body) { shown << title << body; });
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.rootURL().toString() + "/device" } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", kToken } }));

    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == VeskelAccount::SignInState::Kind::waitingForApproval; }));
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind != VeskelAccount::SignInState::Kind::waitingForApproval; }));
    // Signed in, not failed with the bus's words; the account is asked with the token.
    EXPECT_EQ(account.state(), VeskelAccount::SignInState::signedIn()) << account.state().text.toStdString();
    EXPECT_TRUE(account.isSignedIn());
    EXPECT_EQ(settings.veskelDeviceToken(), kToken);
    EXPECT_TRUE(settings.isDeviceTokenSessionOnly());
    EXPECT_FALSE(settings.isDeviceTokenSavePending());
    EXPECT_TRUE(TestWait::until([&] {
        const auto asked = fake.requests("GET", "/api/device/me");
        return !asked.isEmpty() && asked.last().header("Authorization") == "Bearer " + kToken.toUtf8();
    }));
    // Told once, in plain words, naming what keeps a sign-in.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], VeskelAccount::sessionOnlyTitle);
    for (const char* words : { "after you quit", "GNOME Keyring", "KeePassXC", "Secret Service" })
        EXPECT_TRUE(shown[1].contains(QLatin1String(words))) << shown[1].toStdString();
    EXPECT_FALSE(shown[1].contains(QStringLiteral("org.freedesktop"))) << shown[1].toStdString();

    // Nothing on disk holds the token, and a later run finds no sign-in.
    EXPECT_EQ(filesHolding(qEnvironmentVariable("TEST_DESKTOP_DIR"), kToken.toUtf8()), QStringList());
    Settings nextRun(KeyValueStore::inMemory(), keyring);
    EXPECT_EQ(nextRun.veskelDeviceToken(), QString());

    // Signing out needs nothing from the keyring and tells of no failure.
    account.signOut();
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_FALSE(settings.isDeviceTokenSessionOnly());
    TestWait::spin(200);
    EXPECT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
}
