#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "Foundation/Logging.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <optional>

// Every test binary gets a QApplication so that widgets, timers and queued calls work; the
// platform comes from QT_QPA_PLATFORM (offscreen for unit tests, xcb inside the test desktop).
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests run from the build tree, where the program's modules sit beside the program.
    if (qEnvironmentVariableIsEmpty("BRINVO_MODULE_DIR"))
        qputenv("BRINVO_MODULE_DIR", BRINVO_MODULE_DIR);
    // Outside the test desktop, which has a home of its own, the data and cache folders are the
    // process's own: nothing a test writes lands in the user's.
    std::optional<QTemporaryDir> home;
    if (qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) {
        home.emplace();
        if (!home->isValid())
            return 1;
        qputenv("XDG_DATA_HOME", QFile::encodeName(home->filePath(QStringLiteral("data"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home->filePath(QStringLiteral("cache"))));
    }
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Logging::install();
    // Tests run as a development build: they never touch the production data folder or settings.
    BuildVariant::setBundleIdentifier(QStringLiteral("com.Veskel.Veskel.test"));
    // Settings live in memory with in-memory secrets: no test touches real files or the keyring.
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);
    const int result = RUN_ALL_TESTS();
    // The program ends through its event loop, which tells every component it quits (background
    // queues stop there); the tests end the same way before the application object goes.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();
    Settings::setShared(nullptr);
    return result;
}
