#include <gtest/gtest.h>

#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"
#include "Utilities/KeyValueStore.h"

#include "FakeBrinvoService.h"
#include "ManualClock.h"
#include "Services/Veskel/VeskelAccount.h"
#include "ProcessSignal.h"
#include "TestKeyring.h"
#include "TestWait.h"

#include <QScopeGuard>
#include <QThread>

#include <atomic>

#include <signal.h>

// Runs against the gnome-keyring Secret Service started by scripts/test-keyring.

namespace {
const QString kService = QStringLiteral("com.veskel.desktop.test");
}

TEST(KeychainSecretStore, RoundTripNotFoundAndReplace)
{
    KeychainSecretStore store(kService);
    const QString key = QStringLiteral("roundTrip");
    EXPECT_EQ(store.string(key), std::nullopt);
    store.removeValue(key); // missing entry: not an error

    store.set(QStringLiteral("first"), key);
    store.set(QStringLiteral("sëcond ✓"), key);
    EXPECT_EQ(store.string(key), QStringLiteral("sëcond ✓"));
    // Another store object (and another process's view) sees the same item.
    EXPECT_EQ(KeychainSecretStore(kService).string(key), QStringLiteral("sëcond ✓"));
    EXPECT_EQ(KeychainSecretStore(kService + ".other").string(key), std::nullopt);

    store.removeValue(key);
    EXPECT_EQ(store.string(key), std::nullopt);
}

TEST(KeychainSecretStore, SynchronousFromAnyThread)
{
    KeychainSecretStore store(kService);
    std::atomic<int> good { 0 };
    QThread* worker = QThread::create([&] {
        store.set(QStringLiteral("from-worker"), QStringLiteral("threaded"));
        if (store.string(QStringLiteral("threaded")) == QStringLiteral("from-worker"))
            ++good;
    });
    worker->start();
    // The main thread makes calls of its own meanwhile.
    EXPECT_EQ(store.string(QStringLiteral("neverStored")), std::nullopt);
    ASSERT_TRUE(worker->wait(30000));
    delete worker;
    EXPECT_EQ(good.load(), 1);
    EXPECT_EQ(store.string(QStringLiteral("threaded")), QStringLiteral("from-worker"));
    store.removeValue(QStringLiteral("threaded"));
}

TEST(KeychainSecretStore, SettingsTokenGoesOnlyToTheKeyring)
{
    auto defaults = KeyValueStore::inMemory();
    Settings settings(defaults, std::make_shared<KeychainSecretStore>(kService));
    settings.setVeskelDeviceToken(QStringLiteral("device-token-123"));
    EXPECT_TRUE(settings.isAIEnabled());
    EXPECT_EQ(Settings(defaults, std::make_shared<KeychainSecretStore>(kService)).veskelDeviceToken(),
        QStringLiteral("device-token-123"));
    EXPECT_TRUE(defaults->keys().isEmpty());
    settings.setVeskelDeviceToken(QString());
    EXPECT_FALSE(settings.isAIEnabled());
}

TEST(KeychainSecretStore, AKeyringThatStopsAnsweringTimesOut)
{
    const qint64 pid = qEnvironmentVariableIntValue("BRINVO_TEST_KEYRING_PID");
    ASSERT_GT(pid, 0) << "run inside scripts/test-keyring";
    KeychainSecretStore store(kService, 1000);
    ASSERT_TRUE(store.set(QStringLiteral("kept"), QStringLiteral("timeout")).ok());

    ASSERT_TRUE(ProcessSignal::send(pid, SIGSTOP));
    const auto resume = qScopeGuard([pid] { ProcessSignal::send(pid, SIGCONT); });
    ASSERT_TRUE(TestWait::until([pid] { return ProcessSignal::isStopped(pid); }, 10000));
    const auto refused = store.set(QStringLiteral("new"), QStringLiteral("timeout"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().contains(QStringLiteral("did not answer"))) << qPrintable(refused.error());
    EXPECT_EQ(store.string(QStringLiteral("timeout")), std::nullopt); // the read times out as well
    // A keyring that does not answer at all is slow, not locked.
    const SecretStore::Lookup slow = store.lookup(QStringLiteral("timeout"));
    EXPECT_EQ(slow.kind, SecretStore::Lookup::Kind::noAnswer);
    EXPECT_EQ(slow.wait, SecretStore::Wait::answer);
    ProcessSignal::send(pid, SIGCONT);

    // Once the keyring answers again, so does the store.
    ASSERT_TRUE(TestWait::until([&] { return store.string(QStringLiteral("timeout")).has_value(); }, 20000));
    store.removeValue(QStringLiteral("timeout"));
}

TEST(KeychainSecretStore, SettingsWaitForAKeyringThatStopsAnsweringAndLoseNothing)
{
    const qint64 pid = qEnvironmentVariableIntValue("BRINVO_TEST_KEYRING_PID");
    ASSERT_GT(pid, 0) << "run inside scripts/test-keyring";
    const QString key = QString::fromLatin1(Settings::deviceTokenKey);
    KeychainSecretStore direct(kService);
    ASSERT_TRUE(direct.set(QStringLiteral("stored-before"), key).ok());

    // A read given up on takes the keyring's own late answer to it.
    auto store = std::make_shared<KeychainSecretStore>(kService, 1000);
    Settings reading(KeyValueStore::inMemory(), store);
    ASSERT_TRUE(ProcessSignal::send(pid, SIGSTOP));
    auto resume = qScopeGuard([pid] { ProcessSignal::send(pid, SIGCONT); });
    ASSERT_TRUE(TestWait::until([pid] { return ProcessSignal::isStopped(pid); }, 10000));
    bool loaded = false, waiting = false;
    reading.loadVeskelDeviceToken([&] { loaded = true; }, [&] { waiting = true; });
    ASSERT_TRUE(TestWait::until([&] { return waiting; }, 10000));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(reading.isAIEnabled());

    // An approval arriving meanwhile is kept in memory, not used up.
    Settings writing(KeyValueStore::inMemory(), store);
    writing.setVeskelDeviceToken(QString()); // known: nothing to read first
    ASSERT_TRUE(writing.setVeskelDeviceToken(QStringLiteral("approved-meanwhile")).ok());
    EXPECT_TRUE(writing.isDeviceTokenSavePending());
    EXPECT_TRUE(writing.isAIEnabled());

    ProcessSignal::send(pid, SIGCONT);
    ASSERT_TRUE(TestWait::until([&] { return loaded && !writing.isDeviceTokenSavePending(); }, 20000));
    EXPECT_TRUE(reading.isAIEnabled());
    EXPECT_EQ(direct.string(key), QStringLiteral("approved-meanwhile"));
    direct.removeValue(key);
}

// The keyring is locked and its unlock prompt ends without an unlock (here no prompt can show, as
// when the user cancels it): the read says so instead of "no sign-in", and the settings keep the
// token unknown, not signed out. Left locked (no prompt can unlock it here), as the next case wants.
TEST(KeychainSecretStore, AKeyringLeftLockedIsToldApartFromNoSignIn)
{
    auto store = std::make_shared<KeychainSecretStore>(kService);
    const QString key = QString::fromLatin1(Settings::deviceTokenKey);
    ASSERT_FALSE(TestKeyring::isLocked());
    ASSERT_TRUE(store->set(QStringLiteral("tok-locked"), key).ok());
    ASSERT_TRUE(TestKeyring::lock());
    EXPECT_EQ(store->lookup(key).kind, SecretStore::Lookup::Kind::locked);
    // An entry the keyring does not hold is missing, locked or not: nothing to unlock for.
    EXPECT_EQ(store->lookup(QStringLiteral("neverStored")).kind, SecretStore::Lookup::Kind::missing);

    Settings settings(KeyValueStore::inMemory(), store);
    int loaded = 0, locked = 0;
    settings.loadVeskelDeviceToken([&] { ++loaded; }, {}, [&] { ++locked; });
    ASSERT_TRUE(TestWait::until([&] { return locked == 1; }, 20000));
    EXPECT_EQ(settings.deviceTokenState(), Settings::DeviceTokenState::keyringLocked);
    EXPECT_EQ(settings.veskelDeviceToken(), QString());
    TestWait::spin(100);
    EXPECT_EQ(loaded, 0);
}

// Declared last: it leaves the collection locked.
TEST(KeychainSecretStore, LockedKeyringRefusalReachesTheUserAtSignIn)
{
    FakeBrinvoService fake;
    ManualClock clock;
    Settings settings(KeyValueStore::inMemory(), std::make_shared<KeychainSecretStore>(kService, 3000));
    settings.setVeskelServerURLString(fake.rootURL().toString());
    Settings* const previous = &Settings::shared();
    Settings::setShared(&settings);
    const auto restore = qScopeGuard([previous] { Settings::setShared(previous); });
    ASSERT_TRUE(TestKeyring::lock());

    VeskelAccount account(clock, [](const QUrl&) { return true; });
    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", "https://brinvo.example/device" } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", "tok-1" } }));
    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == VeskelAccount::SignInState::Kind::waitingForApproval; }));
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == VeskelAccount::SignInState::Kind::failed; }, 20000));
    EXPECT_TRUE(account.state().text.startsWith(QStringLiteral("Could not save the sign-in to the keyring: ")))
        << qPrintable(account.state().text);
    EXPECT_GT(account.state().text.size(), VeskelAccount::keyringSaveFailedPrefix.size());
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_EQ(fake.requestCount("GET", "/api/device/me"), 0);
}

