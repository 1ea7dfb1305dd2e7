#include <QApplication>

#include "App/AppDelegate.h"
#include "App/DesktopAppEnvironment.h"
#include "Foundation/Logging.h"
#include "Services/AI/Prompts.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/Settings.h"

int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brinvo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brinvo"));
    QApplication::setApplicationVersion(QStringLiteral(BRINVO_VERSION));
    QGuiApplication::setDesktopFileName(BuildVariant::bundleIdentifier());
    // The program lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    Logging::install();
    // Loaded now so that a broken settings store or prompt catalogue shows at once.
    Settings::shared();
    Prompts::shared();

    AppDelegate delegate(std::make_unique<DesktopAppEnvironment>());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
