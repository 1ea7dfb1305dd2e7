/*
 * Launches the real program on a history store that each case damages in its own way, then checks
 * what the user is told and what becomes of the damaged files. Each case runs in the same order:
 * clear the store's files, fill a fresh store through the program's own DatabaseManager, damage
 * it, and record checksums. It then launches the program and waits for the notification naming the
 * damaged path. It checks that exactly one moved copy exists, with the same checksums as the
 * damaged files, and records one memo by pressing the voice shortcut twice. Finally it reads the
 * new store and ends the program with SIGTERM. The keyring, the fake service and the sign-in are
 * shared by all cases.
 */
#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "StoreDamage.h"
#include "TestWait.h"

#include "Storage/Database.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MigrationRunner.h"
#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <functional>

// A launch on a damaged history file, cut short alone or cut in half beside a log of committed
// rows and a hot journal (as a program killed while writing leaves them), one a migration would
// fail on, one beside a log SQLite cannot read, one in rollback mode: the user is told where it is
// and where it went, it is kept beside the new one with its log and journal as they were, and the
// next memo is stored.
TEST(DamagedStoreDesktop, ALaunchOnADamagedStoreSaysSoKeepsItsFilesAsTheyWereAndStoresTheNextMemo)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    const QString words = QStringLiteral("the first note after the damage");
    // The fake realtime service answers every commit with these words, which the last check
    // expects to find stored as the one new transcript.
    realtime.setCommitTranscript(words);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
    SilentPlayer keepAlive(QStringLiteral("micfeed"));

    // The store is looked up under XDG_DATA_HOME in the build variant's data folder, and the
    // notification must name this exact path.
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QLatin1Char('/')
        + BuildVariant::dataFolderName(QStringLiteral(BRINVO_APP_ID));
    const QString path = folder + QStringLiteral("/tamblix.db");
    const QString bookkeeping = QLatin1String(MigrationRunner::bookkeepingTable);
    const struct {
        const char* name;
        std::function<void()> damage;
        // How many files StoreDamage::checksums must find after the damage: 1 for the store alone,
        // 4 when a log and a journal lie beside it.
        size_t files;
    } cases[] = {
        { "cut short",
            [&] {
                QFile file(path);
                // With 300 rows of 300 characters (about 90 KB) written, the file is checked to
                // exceed 12288 bytes, so resizing it to 8192 drops pages the store still points
                // to.
                ASSERT_TRUE(file.resize(2 * 4096));
            },
            1 },
        { "cut in half beside a log of committed rows and a hot journal",
            [&] {
                StoreDamage::leaveCommittedLog(path, 200);
                StoreDamage::leaveHotJournal(path);
                StoreDamage::cutInHalf(path);
            },
            4 },
        { "its bookkeeping read short, so that a migration would fail",
            [&] { StoreDamage::editRootPage(path, bookkeeping, [](QByteArray& page) { page[3] = page[4] = 0; }); }, 1 },
        { "beside a log of committed rows whose first byte changed",
            [&] {
                StoreDamage::leaveCommittedLog(path, 12);
                // Flips the log's first byte, the one change this case makes.
                StoreDamage::invertByte(path + QStringLiteral("-wal"), 0);
            },
            3 },
        { "in rollback mode, its bookkeeping overwritten",
            [&] {
                StoreDamage::useRollbackJournal(path);
                // The whole root page of the bookkeeping table is overwritten with one repeated
                // byte.
                StoreDamage::editRootPage(path, bookkeeping, [](QByteArray& page) { page.fill('\x5a'); });
            },
            1 },
    };
    for (const auto& c : cases) {
        // The trace names the case in every failure message, since all cases share one test.
        SCOPED_TRACE(c.name);
        // A case that fails ends itself only (its program is killed with its QProcess).
        [&] {
            // The program's history, with some notes in it, then damaged.
            for (const QString& left : QDir(folder).entryList({ QStringLiteral("tamblix.db*") }, QDir::Files))
                ASSERT_TRUE(QFile::remove(QDir(folder).filePath(left)));
            {
                // The store is built and filled by the program's own classes, so it has the
                // program's schema before any damage.
                DatabaseManager database(folder);
                database.setup();
                database.dbQueue()->write([](Database& db) {
                    for (int i = 0; i < 300; ++i)
                        db.execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, source_app, created_at) "
                                                  "VALUES ('text', ?, 'h', 'Veskel Voice', 1000)"),
                            { QString(300, QChar('a' + i % 26)) });
                });
                // Closed before the damage, so no connection of this test still has the files open
                // while they are changed.
                database.close();
            }
            ASSERT_GT(QFileInfo(path).size(), 3 * 4096);
            c.damage();
            // Taken after the damage and compared with the moved copy below, so the program must
            // move the files without rewriting them.
            const auto damaged = StoreDamage::checksums(path);
            ASSERT_EQ(damaged.size(), c.files);

            const QString title = QStringLiteral("History could not be opened");
            // Notifications with this title from earlier cases are counted first, so only a new
            // one ends the wait.
            const int noticesBefore = DesktopProgram::notificationsTitled(title);
            QProcess app;
            QByteArray log;
            // Each call appends whatever the program has printed since the last call and returns
            // the whole log so far.
            const auto output = [&] { return (log += app.readAll()).toStdString(); };
            ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
            ASSERT_TRUE(TestWait::until([&] { return DesktopProgram::notificationsTitled(title) > noticesBefore; }, 20000))
                << output();
            const QString history = DesktopProgram::notificationHistory();
            EXPECT_TRUE(history.contains(QStringLiteral("Brinvo could not open its history at ") + path + QStringLiteral(": the file is damaged")))
                << history.toStdString();
            // Kept where the notification says, with its log, index and journal as they were.
            QStringList aside = QDir(folder).entryList({ QStringLiteral("tamblix.db.damaged-*") }, QDir::Files);
            // Drops the moved copy's companion files, so exactly one entry, the moved store
            // itself, must remain.
            aside.removeIf([](const QString& name) { return name.endsWith("-wal") || name.endsWith("-shm") || name.endsWith("-journal"); });
            ASSERT_EQ(aside.size(), 1) << history.toStdString();
            const QString movedTo = QDir(folder).filePath(aside[0]);
            EXPECT_TRUE(history.contains(movedTo)) << history.toStdString();
            EXPECT_EQ(StoreDamage::checksums(movedTo), damaged);

            // The next memo.
            const int secretsBefore = fake.requestCount("POST", "/v1/realtime/client_secrets");
            DesktopProgram::pressVoiceShortcut(shortcut);
            ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > secretsBefore; }, 10000))
                << "the shortcut started no recording\n" << output();
            const int commitsBefore = int(realtime.frames(QStringLiteral("input_audio_buffer.commit")).size());
            const qsizetype audioBefore = realtime.appendedAudio().size();
            QElapsedTimer recording;
            recording.start();
            // The test waits for more than 4800 more bytes of audio and at least 500 ms of
            // recording before the second press stops it.
            ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > audioBefore + 4800; }, 20000)) << output();
            ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 500; }));
            DesktopProgram::pressVoiceShortcut(shortcut);
            ASSERT_TRUE(TestWait::until([&] {
                return int(realtime.frames(QStringLiteral("input_audio_buffer.commit")).size()) > commitsBefore;
            }, 10000)) << "the shortcut did not stop the recording\n" << output();

            {
                DesktopProgram::ProgramStore program(folder);
                // The new store must open without a recorded problem, showing the program replaced
                // the damaged one.
                EXPECT_FALSE(program.database.lastProblem());
                ASSERT_TRUE(TestWait::until([&] { return !program.store.fetchRecentAudioTranscripts(10, 0).empty(); }, 10000))
                    << output();
                const auto stored = program.store.fetchRecentAudioTranscripts(10, 0);
                // Exactly one transcript: the memo, with the words set at the start.
                ASSERT_EQ(stored.size(), 1u);
                EXPECT_EQ(stored[0].textContent, words);
            }

            // Ended with SIGTERM and given 15 s, so a program that hangs fails this case only.
            ASSERT_TRUE(ProcessSignal::send(app.processId(), SIGTERM));
            ASSERT_TRUE(app.waitForFinished(15000)) << output();
        }();
    }
    // The keyring outlives every case and is ended after the last one.
    keyring.terminate();
    keyring.waitForFinished(5000);
}
