/*
 * Tests LoginItem's autostart handling: execValue builds the quoted Exec value and rejects
 * relative paths and newlines. registerItem writes a desktop entry named after the id into the
 * given folder. isEnabled reads that entry back and treats Hidden=true as switched off. Failing to
 * write or remove the entry throws std::runtime_error, while removing an entry that is absent does
 * not.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Platform/LoginItem.h"

TEST(LoginItem, ExecValueQuotesAndEscapesThePath)
{
    struct Case {
        QString path;
        QString exec;
    };
    // Each expected value wraps the path in double quotes. A quote, dollar, backtick or backslash
    // gets a backslash that is itself doubled, so /a"b becomes "/a\\"b", and % becomes %%. Spaces
    // and semicolons stay as they are.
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

    // A newline could add a line of its own to the entry, so it throws just as a path without a
    // leading slash does.
    EXPECT_THROW(LoginItem::execValue(QStringLiteral("brinvo")), std::runtime_error);
    EXPECT_THROW(LoginItem::execValue(QStringLiteral("/a\nExec=/bin/evil")), std::runtime_error);
}

TEST(LoginItem, RegisterWritesTheAutostartEntry)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/config/autostart");
    LoginItem item(folder, QStringLiteral("/opt/brinvo dir/brinvo"), QStringLiteral("com.Veskel.Veskel"));
    // The folder does not exist yet, so registerItem must create the missing config/autostart
    // levels itself.
    EXPECT_EQ(item.filePath(), folder + QStringLiteral("/com.Veskel.Veskel.desktop"));
    EXPECT_FALSE(item.isEnabled());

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
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItem, UnwritableFolderThrows)
{
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/autostart"));
    // A plain file occupies the folder's path, so the folder cannot be created, registerItem
    // throws, and no entry counts as enabled.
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
