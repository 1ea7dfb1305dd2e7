/*
 * Reads and writes an XDG autostart desktop entry that starts a given program at login.
 * registerItem() builds the text with desktopEntry(), quotes the path through execValue() and
 * saves it atomically; unregisterItem() deletes the file. isEnabled() and namesThisProgram() read
 * the same file back. The first looks only for Hidden=true; the second takes Exec from the
 * [Desktop Entry] group, recovers the program with programOfExec() and compares it with the stored
 * path.
 */
#include "Platform/FreeDesktop/LoginItem.h"

#include "Utilities/AppPaths.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

LoginItem::LoginItem(const QString& autostartFolder, const QString& programPath, const QString& appId)
    : m_folder(autostartFolder)
    , m_programPath(programPath)
    , m_appId(appId)
{
}

LoginItem LoginItem::forThisProgram()
{
    // The bundle identifier is the file's base name, so filePath() depends on it.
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
    // A missing or unreadable file counts as disabled. A line reading exactly Hidden=true in any
    // group disables the entry, and nothing else does.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("Hidden=") && line.mid(7).trimmed() == "true")
            return false;
    }
    return true;
}

bool LoginItem::namesThisProgram() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::optional<QString> program;
    bool inEntry = false;
    // Stops at the first Exec key inside [Desktop Entry]. A header for any other group turns
    // inEntry off, so keys there are skipped.
    while (!file.atEnd() && !program) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inEntry && equals > 0 && line.left(equals).trimmed() == QLatin1String("Exec"))
            program = programOfExec(line.mid(equals + 1).trimmed());
    }
    if (!program)
        return false;
    // A bare name is looked up on PATH, and a name found nowhere gives an empty path and false.
    const QString path = QDir::isAbsolutePath(*program) ? *program : QStandardPaths::findExecutable(*program);
    if (path.isEmpty())
        return false;
    // canonicalFilePath() follows links and is empty for a missing file. In that case only the
    // cleaned paths, compared as text, can match.
    const QString entryFile = QFileInfo(path).canonicalFilePath();
    const QString ownFile = QFileInfo(m_programPath).canonicalFilePath();
    if (entryFile.isEmpty() || ownFile.isEmpty())
        return QDir::cleanPath(path) == QDir::cleanPath(m_programPath);
    return entryFile == ownFile;
}

// Example: the value /usr/bin/app\s2 --x unescapes to "/usr/bin/app 2 --x". It is unquoted, so the
// argument stops at the first space and the program is /usr/bin/app.
std::optional<QString> LoginItem::programOfExec(const QString& value)
{
    // The string escapes first (a backslash before anything else stays for the quoting rule)...
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            unescaped += c;
            continue;
        }
        const QChar next = value[++i];
        if (next == QLatin1Char('s'))
            unescaped += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            unescaped += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            unescaped += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            unescaped += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            unescaped += QLatin1Char('\\');
        else
            unescaped += QLatin1Char('\\') + QString(next);
    }
    // ...then the first argument, quoted or up to the first space; "%%" is a plain "%".
    qsizetype i = 0;
    // An all-blank value has no program.
    while (i < unescaped.size() && (unescaped[i] == QLatin1Char(' ') || unescaped[i] == QLatin1Char('\t')))
        ++i;
    if (i == unescaped.size())
        return std::nullopt;
    QString argument;
    if (unescaped[i] == QLatin1Char('"')) {
        bool closed = false;
        for (++i; i < unescaped.size(); ++i) {
            const QChar c = unescaped[i];
            if (c == QLatin1Char('"')) {
                closed = true;
                break;
            }
            // Inside quotes, a backslash escapes only ", `, $ and itself; before any other
            // character it is kept.
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size()
                && QStringLiteral("\"`$\\").contains(unescaped[i + 1]))
                argument += unescaped[++i];
            else
                argument += c;
        }
        // An unclosed quote gives none rather than a partial program. Text after the closing quote
        // is ignored.
        if (!closed)
            return std::nullopt;
    } else {
        while (i < unescaped.size() && unescaped[i] != QLatin1Char(' ') && unescaped[i] != QLatin1Char('\t'))
            argument += unescaped[i++];
    }
    // Doubled percent signs are collapsed only after the argument is taken, and a single % is left
    // as it is.
    argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return argument;
}

// Example: /opt/a"b%c becomes /opt/a\"b%%c, then /opt/a\\"b%%c after doubling the backslashes, and
// is written as "/opt/a\\"b%%c". programOfExec() gives back /opt/a"b%c.
QString LoginItem::execValue(const QString& programPath)
{
    if (!QDir::isAbsolutePath(programPath))
        throw std::runtime_error("the program path is not absolute");
    QString quoted;
    for (const QChar c : programPath) {
        // Every character below 0x20, and DEL, is refused, not only line breaks.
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
    // The entry is built before the folder is made, so a path that execValue() refuses leaves
    // nothing on disk.
    const QByteArray entry = desktopEntry();
    if (!QDir().mkpath(m_folder))
        throw std::runtime_error(("cannot create " + m_folder).toStdString());
    // QSaveFile replaces the entry only on commit(), so a failure leaves any earlier entry as it
    // was.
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
    // A dangling symlink reports exists() as false, so isSymLink() lets it be removed too.
    if (!file.exists() && !QFileInfo(filePath()).isSymLink())
        return;
    if (!file.remove())
        throw std::runtime_error(file.errorString().toStdString());
}
