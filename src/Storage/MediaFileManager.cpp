/*
 * Keeps media as uniquely named files in one private folder and confines every name it is given to
 * that folder. The constructor creates the folder through AppPaths, stores its canonical path and
 * tightens the permissions of files already there. If the folder cannot be made, m_mediaDir stays
 * empty. load and deleteFile both go through containedPath, which resolves links and turns
 * anything outside the folder into noSuchFile, and then act on the resolved path.
 */
#include "Storage/MediaFileManager.h"

#include "Storage/MediaFileError.h"
#include "Storage/DatabaseManager.h"
#include "Utilities/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

MediaFileError noSuchFile(const QString& name)
{
    return MediaFileError(MediaFileError::Code::noSuchFile, QStringLiteral("No such media file: %1").arg(name));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

MediaFileManager& MediaFileManager::shared()
{
    // The instance is created once and never deleted, so it is still usable while other statics
    // are destroyed at exit.
    static MediaFileManager* instance = new MediaFileManager(DatabaseManager::dataDirectoryURL() + QStringLiteral("/media"));
    return *instance;
}

MediaFileManager::MediaFileManager(const QString& mediaFolder)
{
    if (!AppPaths::makePrivateFolder(mediaFolder))
        return;
    // The path is made canonical because containedPath compares it with canonical resolved paths;
    // a folder reached through a link would otherwise never match.
    m_mediaDir = QFileInfo(mediaFolder).canonicalFilePath();
    // Files written before they were made private.
    const QStringList names = QDir(m_mediaDir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        AppPaths::tightenFile(m_mediaDir + QLatin1Char('/') + name);
}

QString MediaFileManager::save(const QByteArray& data, const QString& extension) const
{
    if (!isAvailable())
        throw MediaFileError(MediaFileError::Code::folderUnavailable, QStringLiteral("The media folder is unavailable"));
    // An uppercase UUID followed by "." and the extension as given.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + extension;
    QSaveFile file(m_mediaDir + QLatin1Char('/') + name);
    // QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves
    // nothing under the name. Owner-only permissions are set before any data is written.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(data) != data.size() || !file.commit())
        throw MediaFileError(MediaFileError::Code::writeFailed,
            QStringLiteral("Could not write media file %1: %2").arg(name, file.errorString()));
    return name;
}

QString MediaFileManager::containedPath(const QString& filename) const
{
    if (!isAvailable())
        throw MediaFileError(MediaFileError::Code::folderUnavailable, QStringLiteral("The media folder is unavailable"));
    const QString joined = m_mediaDir + QLatin1Char('/') + filename;
    // This is empty when nothing exists at the path, including when a link there dangles.
    QString resolved = QFileInfo(joined).canonicalFilePath();
    if (resolved.isEmpty()) {
        // Nothing exists there: resolve the folder part, keep the last component; a dangling
        // link is refused rather than followed later.
        const QFileInfo info(QDir::cleanPath(joined));
        if (info.isSymLink())
            throw noSuchFile(filename);
        const QString parent = QFileInfo(info.path()).canonicalFilePath();
        if (parent.isEmpty())
            throw noSuchFile(filename);
        // Example: "new.png" that does not exist yet becomes the canonical folder + "/new.png".
        resolved = parent + QLatin1Char('/') + info.fileName();
    }
    // The trailing slash keeps a sibling such as "media2" from passing as inside "media", and it
    // refuses the folder itself. Example: "../x.png" resolves to the parent folder, so it fails.
    if (!resolved.startsWith(m_mediaDir + QLatin1Char('/')))
        throw noSuchFile(filename);
    return resolved;
}

QByteArray MediaFileManager::load(const QString& filename) const
{
    const QString path = containedPath(filename);
    // The resolved path has no links left; O_NOFOLLOW keeps one from being swapped in.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A file removed between resolving and opening is reported as missing.
        if (error == ENOENT)
            throw noSuchFile(filename);
        throw MediaFileError(MediaFileError::Code::readFailed,
            QStringLiteral("Could not read media file %1: %2").arg(filename, systemError(error)));
    }
    QFile file;
    // From here on QFile closes fd; before this, it is closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw MediaFileError(MediaFileError::Code::readFailed,
            QStringLiteral("Could not read media file %1: %2").arg(filename, file.errorString()));
    }
    struct stat st {};
    // fstat on the open descriptor checks the very file that will be read, so a directory or
    // device is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw MediaFileError(MediaFileError::Code::readFailed,
            QStringLiteral("Could not read media file %1: not a regular file").arg(filename));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw MediaFileError(MediaFileError::Code::readFailed,
            QStringLiteral("Could not read media file %1: %2").arg(filename, file.errorString()));
    return data;
}

void MediaFileManager::deleteFile(const QString& filename) const
{
    const QString path = containedPath(filename);
    const QByteArray native = QFile::encodeName(path);
    // unlink removes a link itself, never its target.
    if (::unlink(native.constData()) == 0)
        return;
    const int error = errno;
    if (error == ENOENT)
        throw noSuchFile(filename);
    throw MediaFileError(MediaFileError::Code::removeFailed,
        QStringLiteral("Could not remove media file %1: %2").arg(filename, systemError(error)));
}
