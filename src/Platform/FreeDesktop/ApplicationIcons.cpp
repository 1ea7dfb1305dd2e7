/*
 * Finds an application's icon for a window's WM_CLASS. Every data folder's desktop entries are
 * scanned once into two lower-cased maps. Candidate icon names are then turned into a file under
 * the hicolor theme or the pixmaps folder, and that file is read. One mutex guards the scan and
 * the cache, so concurrent lookups run one at a time, and each answer, a null image included, is
 * kept per instance, class and size.
 */
#include "Platform/FreeDesktop/ApplicationIcons.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QTextStream>

#include <array>
#include <mutex>
#include <optional>

// Desktop entries' icons by lower-cased StartupWMClass, and by lower-cased file name.
struct ApplicationIcons::DesktopEntries {
    QHash<QString, QString> byWindowClass;
    QHash<QString, QString> byFileName;
};

namespace {

using DesktopEntries = ApplicationIcons::DesktopEntries;

// The Icon and StartupWMClass keys of the file's [Desktop Entry] group.
std::pair<QString, QString> iconAndWindowClass(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    QString icon, windowClass;
    bool inEntry = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // A second group header ends the Desktop Entry group, so the Icon keys of action
            // groups after it are never read.
            if (inEntry)
                break;
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        if (key == QLatin1String("Icon"))
            icon = line.mid(equals + 1).trimmed();
        else if (key == QLatin1String("StartupWMClass"))
            windowClass = line.mid(equals + 1).trimmed();
    }
    return { icon, windowClass };
}

DesktopEntries readDesktopEntries(const QStringList& folders)
{
    DesktopEntries entries;
    for (const QString& folder : folders) { // the first folder's entry wins
        QDirIterator it(folder + QStringLiteral("/applications"), { QStringLiteral("*.desktop") }, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const auto [icon, windowClass] = iconAndWindowClass(path);
            if (icon.isEmpty())
                continue;
            // keep inserts only new keys, which is what lets the earlier folder, and within a
            // folder the first file iterated, win; an empty class or name never becomes a key.
            const auto keep = [&icon](QHash<QString, QString>& map, const QString& key) {
                if (!key.isEmpty() && !map.contains(key))
                    map.insert(key, icon);
            };
            keep(entries.byWindowClass, windowClass.toLower());
            keep(entries.byFileName, it.fileInfo().completeBaseName().toLower());
        }
    }
    return entries;
}

QString withoutImageSuffix(const QString& name)
{
    for (const char* suffix : { ".png", ".svg", ".xpm" })
        if (name.endsWith(QLatin1String(suffix)))
            return name.chopped(4);
    return name;
}

// The file of a themed icon name nearest to size in the hicolor theme, else in the pixmaps folder.
std::optional<QString> iconFile(const QString& icon, int size, const QStringList& folders)
{
    // An absolute Icon path is used as is, only when the file exists, with no size selection.
    if (QDir::isAbsolutePath(icon))
        return QFileInfo::exists(icon) ? std::optional(icon) : std::nullopt;
    const QString name = withoutImageSuffix(icon);
    constexpr std::array<int, 13> sides { 16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512 };
    for (const QString& folder : folders) {
        const QString theme = folder + QStringLiteral("/icons/hicolor/");
        std::optional<QString> larger, largest;
        // sides is ascending, so larger ends as the first size at least as big as requested, and
        // largest as the biggest present. Example: for size 40 with 32 and 48 present, 48 is
        // chosen. With only 16 and 32 present there is no larger, so a scalable SVG is tried, then
        // 32.
        for (const int side : sides) {
            const QString path = theme + QStringLiteral("%1x%1/apps/").arg(side) + name + QStringLiteral(".png");
            if (!QFileInfo::exists(path))
                continue;
            if (side >= size && !larger)
                larger = path;
            largest = path;
        }
        // A folder's match is returned before later folders are tried, even when a later folder
        // holds a closer size.
        if (larger)
            return larger;
        const QString scalable = theme + QStringLiteral("scalable/apps/") + name + QStringLiteral(".svg");
        if (QFileInfo::exists(scalable))
            return scalable;
        if (largest)
            return largest;
    }
    // Pixmaps are tried only after the hicolor theme of every folder has failed, and their size is
    // not considered.
    for (const QString& folder : folders)
        for (const char* suffix : { ".png", ".svg", ".xpm" })
            if (const QString path = folder + QStringLiteral("/pixmaps/") + name + QLatin1String(suffix); QFileInfo::exists(path))
                return path;
    return std::nullopt;
}

QImage load(const QString& path, int size)
{
    QImageReader reader(path);
    // Only SVGs are rendered at the requested size; bitmaps come back at their stored size.
    if (path.endsWith(QLatin1String(".svg")))
        reader.setScaledSize(QSize(size, size));
    return reader.read();
}

} // namespace

ApplicationIcons::ApplicationIcons(QStringList dataFolders)
    : m_folders(std::move(dataFolders))
{
}

ApplicationIcons::~ApplicationIcons() = default;

ApplicationIcons& ApplicationIcons::shared()
{
    static ApplicationIcons icons(standardDataFolders());
    return icons;
}

QStringList ApplicationIcons::standardDataFolders()
{
    // Follows the XDG base directory defaults when the variables are unset or empty. The home
    // folder comes first and duplicates are dropped, and this order decides which desktop entry
    // and icon win.
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList folders { home };
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (!folders.contains(dir))
            folders.append(dir);
    return folders;
}

QImage ApplicationIcons::forWindowClass(const QString& instance, const QString& windowClass, int size)
{
    std::lock_guard lock(m_mutex);
    // The entries are read lazily under the lock, so the first caller pays for the directory scan
    // and any other caller waits for it.
    if (!m_entries)
        m_entries = std::make_unique<DesktopEntries>(readDesktopEntries(m_folders));
    const QString key = instance + QLatin1Char('\n') + windowClass + QLatin1Char('\n') + QString::number(size);
    if (const auto it = m_found.constFind(key); it != m_found.cend())
        return *it;

    // Candidates in order: entries whose StartupWMClass matches the class, then the instance;
    // entries whose file name matches the instance, then the class; then the raw instance and the
    // lower-cased class as icon names. Empty and duplicate names are dropped.
    QStringList names;
    for (const QString& candidate : { m_entries->byWindowClass.value(windowClass.toLower()),
             m_entries->byWindowClass.value(instance.toLower()), m_entries->byFileName.value(instance.toLower()),
             m_entries->byFileName.value(windowClass.toLower()), instance, windowClass.toLower() })
        if (!candidate.isEmpty() && !names.contains(candidate))
            names.append(candidate);
    QImage image;
    for (const QString& name : names) {
        if (const std::optional<QString> path = iconFile(name, size, m_folders))
            image = load(*path, size);
        if (!image.isNull())
            break;
    }
    // A miss is cached too, so a window without an icon is not searched for again at that size.
    m_found.insert(key, image);
    return image;
}
