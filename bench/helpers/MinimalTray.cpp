// The floor StartupBench compares the program with: a Qt tray program of one QSystemTrayIcon and
// one QMenu, nothing else.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon icon { QIcon(pixmap) };
    icon.setContextMenu(&menu);
    icon.show();
    return app.exec();
}
