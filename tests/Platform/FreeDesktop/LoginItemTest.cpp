/*
 * Tests LoginItem, which writes, reads and removes an autostart desktop entry named after an app
 * id in a given folder. execValue turns a program path into a quoted Exec value and programOfExec
 * reads one back; namesThisProgram asks whether the entry would start the same file as the running
 * program. Every test works under a QTemporaryDir, and the last one changes PATH and sets it back
 * before returning.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Platform/FreeDesktop/LoginItem.h"

TEST(LoginItem, ExecValueQuotesAndEscapesThePath)
{
    struct Case {
        QString path;
        QString exec;
    };
    const std::vector<Case> cases {
        { QStringLiteral("/usr/bin/brinvo"), QStringLiteral("\"/usr/bin/brinvo\"") },
        { QStringLiteral("/opt/My Apps/brinvo"), QStringLiteral("\"/opt/My Apps/brinvo\"") },
        { QStringLiteral("/a\"b"), QStringLiteral("\"/a\\\\\"b\"") },
        { QStringLiteral("/a$HOME`x`"), QStringLiteral("\"/a\\\\$HOME\\\\`x\\\\`\"") },
        { QStringLiteral("/a\\b"), QStringLiteral("\"/a\\\\\\\\b\"") },
        { QStringLiteral("/100%u"), QStringLiteral("\"/100%%u\"") },
        { QStringLiteral("/tmp/x;rm -rf ~"), QStringLiteral("\"/tmp/x;rm -rf ~\"") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItem::execValue(c.path), c.exec) << c.path.toStdString();

    // A relative name is refused, and so is a newline, which would end the Exec line and start
    // another key.
    EXPECT_THROW(LoginItem::execValue(QStringLiteral("brinvo")), std::runtime_error);
    EXPECT_THROW(LoginItem::execValue(QStringLiteral("/a\nExec=/bin/evil")), std::runtime_error);
}

TEST(LoginItem, RegisterWritesTheAutostartEntry)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/config/autostart");
    // The path holds a space, and the file name is the app id plus .desktop.
    LoginItem item(folder, QStringLiteral("/opt/brinvo dir/brinvo"), QStringLiteral("com.Veskel.Veskel"));
    EXPECT_EQ(item.filePath(), folder + QStringLiteral("/com.Veskel.Veskel.desktop"));
    EXPECT_FALSE(item.isEnabled());

    // The autostart folder does not exist yet; registering creates it along with the entry.
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    QFile file(item.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/brinvo dir/brinvo\"\n"));
    file.close();

    // An entry the user switched off does not count as enabled.
    ASSERT_TRUE(file.open(QIODevice::Append));
    // isEnabled reads the file each time, so a Hidden=true line appended afterwards turns it off.
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItem, UnwritableFolderThrows)
{
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/autostart"));
    // A plain file where the folder goes makes creating the folder fail, so registering throws and
    // no entry is left.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    LoginItem item(blocker.fileName(), QStringLiteral("/usr/bin/brinvo"), QStringLiteral("x"));
    EXPECT_THROW(item.registerItem(), std::runtime_error);
    EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItem, UnregisterRemovesTheEntryAndAMissingEntryIsNoError)
{
    QTemporaryDir dir;
    LoginItem item(dir.path() + QStringLiteral("/autostart"), QStringLiteral("/usr/bin/brinvo"), QStringLiteral("app"));
    // Neither the folder nor the entry exists, and that still is no error.
    EXPECT_NO_THROW(item.unregisterItem()); // neither folder nor entry
    item.registerItem();
    item.unregisterItem();
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(item.filePath()));
    EXPECT_NO_THROW(item.unregisterItem());

    // Something that cannot be removed as a file stands where the entry goes.
    ASSERT_TRUE(QDir().mkpath(item.filePath()));
    EXPECT_THROW(item.unregisterItem(), std::runtime_error);
}

TEST(LoginItem, ProgramOfExecUndoesTheQuotingAndEscapes)
{
    // Whatever execValue writes reads back as the same path.
    for (const char* path : { "/usr/bin/brinvo", "/opt/My Apps/brinvo", "/a\"b", "/a$HOME`x`", "/a\\b", "/100%u",
             "/tmp/x;rm -rf ~", "/%%/a\\\"b" }) {
        // The last path mixes %% with a backslash before a quote, so both escapings must be undone
        // in the right order.
        const QString exec = LoginItem::execValue(QString::fromUtf8(path));
        EXPECT_EQ(LoginItem::programOfExec(exec), QString::fromUtf8(path)) << exec.toStdString();
    }
    // Entries written by hand: the first argument is the program.
    const std::vector<std::pair<QString, std::optional<QString>>> cases {
        { QStringLiteral("brinvo"), QStringLiteral("brinvo") },
        { QStringLiteral("/usr/bin/brinvo --hidden %U"), QStringLiteral("/usr/bin/brinvo") },
        { QStringLiteral("  \"/opt/a b/brinvo\" %f"), QStringLiteral("/opt/a b/brinvo") },
        { QStringLiteral("\"/opt/a\\sb/brinvo\""), QStringLiteral("/opt/a b/brinvo") },
        { QStringLiteral("\"/opt/a b/brinvo"), std::nullopt },
        { QStringLiteral("   "), std::nullopt },
        { QString(), std::nullopt },
    };
    // value_or maps an empty result to "none" so expected and actual compare and print as plain
    // text. The cases show a leading blank skipped, arguments and field codes after the program
    // dropped, \s inside quotes read as a space, and an unclosed quote or blank value giving
    // nothing.
    for (const auto& [exec, program] : cases)
        EXPECT_EQ(LoginItem::programOfExec(exec).value_or("none").toStdString(), program.value_or("none").toStdString())
            << exec.toStdString();
}

// An entry written by another copy of the program (the build tree before an install) does not
// name this one; one this copy wrote does, also where its path is a link or a name on PATH.
TEST(LoginItem, TheEntryNamesThisProgramOnlyWhenItStartsTheSameFile)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/autostart");
    // An empty file with the owner's execute bit stands as a program; EXPECT is used because
    // ASSERT cannot return from a lambda that yields a value.
    const auto program = [&](const QString& relative) {
        const QString path = dir.path() + QLatin1Char('/') + relative;
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    };
    const QString built = program(QStringLiteral("build tree/brinvo"));
    const QString installed = program(QStringLiteral("prefix 100%/bin/brinvo"));
    const LoginItem running(folder, installed, QStringLiteral("app"));
    EXPECT_FALSE(running.namesThisProgram()); // no entry

    // Same app id, so this writes the very file running reads: enabled, but pointing at the built
    // copy.
    LoginItem(folder, built, QStringLiteral("app")).registerItem();
    EXPECT_TRUE(running.isEnabled());
    EXPECT_FALSE(running.namesThisProgram());
    running.registerItem();
    EXPECT_TRUE(running.namesThisProgram());

    const QString link = dir.path() + QStringLiteral("/brinvo link");
    // The entry names a symlink to the installed file; links are followed, so it still counts as
    // this program.
    ASSERT_TRUE(QFile::link(installed, link));
    LoginItem(folder, link, QStringLiteral("app")).registerItem();
    EXPECT_TRUE(running.namesThisProgram());

    // A bare name is looked up through PATH, so whichever folder comes first on PATH decides which
    // file the entry starts.
    const QByteArray byName = "[Desktop Entry]\nType=Application\nExec=brinvo --hidden\n";
    QFile entry(running.filePath());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
    entry.write(byName);
    entry.close();
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(QFileInfo(installed).absolutePath()) + ':' + path);
    EXPECT_TRUE(running.namesThisProgram());
    qputenv("PATH", QFile::encodeName(QFileInfo(built).absolutePath()) + ':' + path);
    EXPECT_FALSE(running.namesThisProgram());
    // Restores the PATH read above so later tests see it unchanged.
    qputenv("PATH", path);
}
