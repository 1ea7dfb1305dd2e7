/*
 * Writes and removes a freedesktop autostart entry that starts this program at login: a .desktop
 * file named by the bundle identifier in the autostart folder under the config home. isEnabled
 * reads the file, registerItem builds the entry around an escaped Exec value and replaces the file
 * whole, and unregisterItem deletes it; failures throw std::runtime_error.
 */
#include "Platform/LoginItem.h"

#include "Utilities/AppPaths.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

LoginItem::LoginItem(const QString& autostartFolder, const QString& programPath, const QString& appId)
    : m_folder(autostartFolder)
    , m_programPath(programPath)
    , m_appId(appId)
{
}

LoginItem LoginItem::forThisProgram()
{
    return LoginItem(AppPaths::configHome() + QStringLiteral("/autostart"), QCoreApplication::applicationFilePath(),
        BuildVariant::bundleIdentifier());
}

QString LoginItem::filePath() const
{
    return m_folder + QLatin1Char('/') + m_appId + QStringLiteral(".desktop");
}

bool LoginItem::isEnabled() const
{
    QFile file(filePath());
    // A missing or unreadable file counts as disabled; any file that opens counts as enabled
    // unless a Hidden=true line says otherwise.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("Hidden=") && line.mid(7).trimmed() == "true")
            return false;
    }
    return true;
}

QString LoginItem::execValue(const QString& programPath)
{
    if (!QDir::isAbsolutePath(programPath))
        throw std::runtime_error("the program path is not absolute");
    QString quoted;
    for (const QChar c : programPath) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw std::runtime_error("the program path holds a control character");
        // Inside a quoted argument these four need a backslash; % is a field code unless doubled.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    // The value is a string as well, whose own escaping doubles every backslash.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray LoginItem::desktopEntry() const
{
    QByteArray out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=Brinvo\n";
    out += "Exec=" + execValue(m_programPath).toUtf8() + "\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

void LoginItem::registerItem() const
{
    const QByteArray entry = desktopEntry();
    if (!QDir().mkpath(m_folder))
        throw std::runtime_error(("cannot create " + m_folder).toStdString());
    // QSaveFile writes to a temporary file that commit() moves over the entry, so a failed write
    // leaves the previous entry in place.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    file.write(entry);
    if (!file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

void LoginItem::unregisterItem() const
{
    QFile file(filePath());
    // exists() follows symlinks, so a dangling symlink looks missing; the isSymLink check still
    // removes it.
    if (!file.exists() && !QFileInfo(filePath()).isSymLink())
        return;
    if (!file.remove())
        throw std::runtime_error(file.errorString().toStdString());
}
