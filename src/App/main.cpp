#include <QApplication>

#include "Foundation/Logging.h"
#include "Services/AI/Prompts.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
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

    // Local store: open and migrate the database; without it the program runs with no
    // transcript store.
    try {
        DatabaseManager::shared().setup();
    } catch (const std::exception& error) {
        qWarning("Brinvo: Failed to set up database: %s", error.what());
    }
    MediaFileManager::shared();

    return app.exec();
}
