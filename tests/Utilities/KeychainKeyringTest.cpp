#include <gtest/gtest.h>

#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"
#include "Utilities/KeyValueStore.h"

#include <QThread>

#include <atomic>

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
