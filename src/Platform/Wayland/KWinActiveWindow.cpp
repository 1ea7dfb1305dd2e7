/*
 * Tracks the active window's class by loading a KWin script that calls this object's activated()
 * slot over D-Bus. start() exports the object, writes the script to a file, unloads any copy an
 * earlier run left under the same plugin name, then loads and starts it; unload(), run by the
 * destructor, unloads the script and deletes the file.
 */
#include "Platform/Wayland/KWinActiveWindow.h"

#include "Utilities/BuildVariant.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_DECLARE_LOGGING_CATEGORY(lcWayland)

namespace {
const QString kKWin = QStringLiteral("org.kde.KWin");
const QString kObjectPath = QStringLiteral("/org/brinvo/ActiveWindow");

// Serves as both the script file's name and the plugin name, so a stale plugin from an earlier run
// can be unloaded by name before loading.
QString pluginName()
{
    return BuildVariant::bundleIdentifier() + QStringLiteral(".active-window");
}

QDBusMessage scripting(const QString& method)
{
    return QDBusMessage::createMethodCall(kKWin, QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"), method);
}
} // namespace

KWinActiveWindow::KWinActiveWindow(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

KWinActiveWindow::~KWinActiveWindow()
{
    unload();
}

QString KWinActiveWindow::script(const QString& service, const QString& path)
{
    // KWin 6 names the signal and the property windowActivated and activeWindow, KWin 5
    // clientActivated and activeClient: the script takes whichever this KWin has.
    return QStringLiteral(
        "function report(w) { callDBus(\"%1\", \"%2\", \"org.brinvo.ActiveWindow\", \"activated\", "
        "w ? String(w.resourceClass) : \"\"); }\n"
        "var activated = workspace.windowActivated !== undefined ? workspace.windowActivated : workspace.clientActivated;\n"
        "activated.connect(report);\n"
        "report(workspace.windowActivated !== undefined ? workspace.activeWindow : workspace.activeClient);\n")
        .arg(service, path);
}

bool KWinActiveWindow::start()
{
    if (!m_bus.isConnected() || !m_bus.interface()->isServiceRegistered(kKWin).value())
        return false;
    // Exported before the script is loaded, since the script reports the current window as soon as
    // it runs.
    if (!m_bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots))
        return false;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    m_scriptPath = folder + QStringLiteral("/%1.js").arg(pluginName());
    // The connection's unique name, so the script's calls reach this connection and no other.
    const QString text = script(m_bus.baseService(), kObjectPath);
    QSaveFile file(m_scriptPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        return false;
    QFile::setPermissions(m_scriptPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A run that ended without unloading left its script behind.
    m_bus.call(scripting(QStringLiteral("unloadScript")) << pluginName());
    QDBusReply<int> id = m_bus.call(scripting(QStringLiteral("loadScript")) << m_scriptPath << pluginName());
    if (!id.isValid() || id.value() < 0) {
        qCWarning(lcWayland) << "KWin did not load the active-window script";
        return false;
    }
    // Set only once loading succeeded, so unload() asks KWin to unload only a script it took.
    m_loaded = true;
    m_bus.call(scripting(QStringLiteral("start")));
    return true;
}

void KWinActiveWindow::unload()
{
    if (m_loaded)
        m_bus.call(scripting(QStringLiteral("unloadScript")) << pluginName());
    m_loaded = false;
    if (!m_scriptPath.isEmpty())
        QFile::remove(m_scriptPath);
}

void KWinActiveWindow::activated(const QString& windowClass)
{
    // Only KWin says which window is active.
    const QString sender = message().service();
    // The sender's unique name must equal the current owner of org.kde.KWin; a message without a
    // sender or from any other connection is ignored.
    const QString owner = m_bus.interface()->serviceOwner(kKWin).value();
    if (sender.isEmpty() || sender != owner)
        return;
    m_class = windowClass;
}
