/*
 * Exercises MediaFileManager against real temporary folders. Saving gives each write a fresh
 * upper-case UUID name, and loading and deleting go by that name. Any name that resolves outside
 * the media folder, whether through dot segments, an absolute path or a symbolic link, is refused
 * with noSuchFile. The writeFile helper creates fixture files, and codeOf turns an expected
 * MediaFileError into its code so each case compares in one line.
 */
#include <gtest/gtest.h>

#include "Storage/MediaFileError.h"
#include "Storage/MediaFileManager.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

namespace {

// A failed ASSERT_TRUE here returns only from this helper, not from the calling test. The file is
// closed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Runs fn and returns the code of the MediaFileError it throws; exceptions of other types
// propagate. When nothing is thrown, the test is marked failed and readFailed is returned only to
// satisfy the return type.
MediaFileError::Code codeOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const MediaFileError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no MediaFileError thrown";
    return MediaFileError::Code::readFailed;
}

} // namespace

TEST(MediaFileManager, SavesUnderNewUpperCaseUuidNames)
{
    QTemporaryDir tmp;
    MediaFileManager media(tmp.path() + "/data/media");
    ASSERT_TRUE(media.isAvailable());
    const QString a = media.save("same bytes", "png");
    const QString b = media.save("same bytes", "png");
    EXPECT_NE(a, b);
    // Upper-case hex in 8-4-4-4-12 groups, followed by the extension passed to save.
    const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$");
    EXPECT_TRUE(uuid.match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(media.load(a), "same bytes");
    EXPECT_EQ(QDir(tmp.path() + "/data/media").entryList(QDir::Files).size(), 2); // no temporary left behind

    media.deleteFile(a);
    EXPECT_EQ(codeOf([&] { media.load(a); }), MediaFileError::Code::noSuchFile);
    EXPECT_EQ(codeOf([&] { media.deleteFile(a); }), MediaFileError::Code::noSuchFile); // deleting twice
}

// Each name must fail both load and delete with noSuchFile, and every fixture must survive: the
// database beside the folder, the outside file and both links themselves. link.png points outside
// the folder and dangling.png points at nothing. The empty name, dot and sub/.. name the folder
// itself rather than a file.
TEST(MediaFileManager, RefusesNamesThatLeadOutsideTheFolder)
{
    QTemporaryDir tmp;
    const QString data = tmp.path() + "/data";
    MediaFileManager media(data + "/media");
    writeFile(data + "/tamblix.db", "database");
    writeFile(tmp.path() + "/secret", "secret");
    QFile::link(tmp.path() + "/secret", data + "/media/link.png");
    QFile::link(tmp.path() + "/gone", data + "/media/dangling.png");
    QDir().mkpath(data + "/media/sub");

    const QString refused[] = {
        "../tamblix.db",
        "../media/../tamblix.db",
        "sub/../../tamblix.db",
        tmp.path() + "/secret",
        "link.png",
        "dangling.png",
        "",
        ".",
        "sub/..",
    };
    for (const QString& name : refused) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(codeOf([&] { media.load(name); }), MediaFileError::Code::noSuchFile);
        EXPECT_EQ(codeOf([&] { media.deleteFile(name); }), MediaFileError::Code::noSuchFile);
    }
    EXPECT_TRUE(QFile::exists(data + "/tamblix.db"));
    EXPECT_TRUE(QFile::exists(tmp.path() + "/secret"));
    EXPECT_TRUE(QFileInfo(data + "/media/link.png").isSymLink());
    EXPECT_TRUE(QFileInfo(data + "/media/dangling.png").isSymLink());
}

TEST(MediaFileManager, FolderReachedThroughALinkAcceptsItsOwnFiles)
{
    QTemporaryDir tmp;
    QDir().mkpath(tmp.path() + "/real");
    QFile::link(tmp.path() + "/real", tmp.path() + "/redirected");
    MediaFileManager media(tmp.path() + "/redirected/media");
    // mediaDir reports the canonical path, with the linked component resolved to real/media. Files
    // saved there still pass the containment check on load and delete.
    EXPECT_EQ(media.mediaDir(), QFileInfo(tmp.path() + "/real/media").canonicalFilePath());
    const QString name = media.save("pdf", "pdf");
    EXPECT_EQ(media.load(name), "pdf");
    EXPECT_NO_THROW(media.deleteFile(name));
}

// The media path sits under a regular file, so the folder cannot be created. Save, load and delete
// then report folderUnavailable, not noSuchFile.
TEST(MediaFileManager, WithoutAFolderEveryOperationFails)
{
    QTemporaryDir tmp;
    writeFile(tmp.path() + "/file", "x");
    MediaFileManager media(tmp.path() + "/file/media");
    EXPECT_FALSE(media.isAvailable());
    EXPECT_EQ(codeOf([&] { media.save("x", "bin"); }), MediaFileError::Code::folderUnavailable);
    EXPECT_EQ(codeOf([&] { media.load("A.bin"); }), MediaFileError::Code::folderUnavailable);
    EXPECT_EQ(codeOf([&] { media.deleteFile("A.bin"); }), MediaFileError::Code::folderUnavailable);
}
