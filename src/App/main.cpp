#include <QApplication>

#include "App/AppDelegate.h"
#include "App/DesktopAppEnvironment.h"
#include "App/QuitSignals.h"
#include "App/ShortcutCommand.h"
#include "App/SingleInstance.h"
#include "Foundation/Logging.h"
#include "Platform/DeliveredShortcutPresses.h"
#include "Platform/HotkeyRegistrar.h"
#include "Platform/KeyInjector.h"
#include "Platform/SessionPlatform.h"
#include "Platform/X11/X11StartupActivation.h"
#include "Utilities/Prompts.h"
#include "Storage/DatabaseManager.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/Settings.h"

namespace {
// "--shortcut NAME", as the desktop runs the program for a shortcut it holds: the name, else null.
const char* shortcutArgument(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--shortcut") == 0)
            return argv[i + 1];
    return nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    // Before any application object: the desktop runs this on every press.
    if (const char* name = shortcutArgument(argc, argv))
        return ShortcutCommand::run(name);
    // Before the application object, which takes the startup id out of the environment: a second
    // start hands it on to the running copy, whose window answers the launch.
    const QByteArray launchToken = X11StartupActivation::launcherToken();
    // Shortcuts, paste and window titles need X11; under Wayland, XWayland carries them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // No OpenGL: a GL context loads a software renderer and its threads for nothing. Web views
    // render through Qt Quick's software scene graph (set by the web-engine module on first use).
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // The web engine, loaded after the application object, needs the global share context, which
    // only the application object makes; without GL integration it is an empty object.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brinvo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brinvo"));
    QApplication::setApplicationVersion(QStringLiteral(BRINVO_VERSION));
    QGuiApplication::setDesktopFileName(BuildVariant::bundleIdentifier());
    // The program lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    Logging::install();

    // A second copy leaves before it touches the database or the settings.
    SingleInstance instance(DatabaseManager::dataDirectoryURL());
    switch (instance.acquire()) {
    case SingleInstance::Result::acquired: break;
    case SingleInstance::Result::alreadyRunning:
        // A start from the menu while the program runs (its tray icon maybe shown nowhere) opens
        // the running copy's Preferences.
        qInfo("Brinvo is already running.");
        if (instance.activateRunning(launchToken))
            qInfo("Its Preferences window is open.");
        return 0;
    case SingleInstance::Result::unavailable: qWarning("Could not take the lock in the data folder; running anyway"); break;
    }

    // Only the copy that runs takes the session's shortcuts and clipboard.
    SessionPlatform::install();

    // Loaded now so that a broken settings store or prompt catalogue shows at once.
    Settings::shared();
    Prompts::shared();

    AppDelegate delegate(std::make_unique<DesktopAppEnvironment>());
    // A session logging out sends SIGTERM: it ends the program like "Quit Brinvo".
    QuitSignals quitSignals([&delegate](int) { delegate.perform(StatusMenuCommand::quit); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    instance.listen(
        [&delegate](const QByteArray& token) {
            X11StartupActivation::expect(token);
            delegate.openPreferences();
        },
        [&delegate](const QString& name, std::optional<double> startedAt) {
            static DeliveredShortcutPresses presses;
            presses.setRepeatDelay(&SessionPlatform::keyRepeatDelayMs);
            KeyInjector::shared().shortcutDelivered();
            // A repeat of a held shortcut is taken and does nothing more.
            if (!presses.press(name, startedAt))
                return true;
            return delegate.deliverShortcut(name);
        });
    return app.exec();
}
