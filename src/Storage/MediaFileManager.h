#pragma once

#include <QByteArray>
#include <QString>

// Owner of the "media" folder in the data folder, where records keep content other than plain
// text. Files are named by a new upper-case UUID, a full stop and an extension, written
// atomically, and only names that resolve inside the folder (symbolic links included) are read
// or removed. Without a usable folder every operation throws folderUnavailable; there is no
// fallback location.
class MediaFileManager {
public:
    static MediaFileManager& shared(); // DatabaseManager::dataDirectoryURL() + "/media"

    // Creates the folder when missing and fixes its resolved path.
    explicit MediaFileManager(const QString& mediaFolder);

    // The folder with symbolic links resolved; empty when it could not be made.
    const QString& mediaDir() const { return m_mediaDir; }
    bool isAvailable() const { return !m_mediaDir.isEmpty(); }

    // Returns the new file's name; throws MediaFileError.
    QString save(const QByteArray& data, const QString& extension) const;
    // Throw MediaFileError: noSuchFile for a missing or refused name, else readFailed/removeFailed.
    QByteArray load(const QString& filename) const;
    void deleteFile(const QString& filename) const;

private:
    // The resolved location of a name inside the folder; throws noSuchFile when it lies elsewhere.
    QString containedPath(const QString& filename) const;

    QString m_mediaDir;
};
