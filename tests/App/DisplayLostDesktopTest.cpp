#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

namespace {

// Journals of unstored words anywhere in the program's cache folder that hold text.
bool journalHolds(const QString& text)
{
    QDirIterator it(qEnvironmentVariable("XDG_CACHE_HOME"), { QStringLiteral("*.transcript") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8()))
            return true;
    }
    return false;
}

} // namespace

// A session that logs out (its display goes away) while a memo is recorded: the program ends at
// once, and the next launch stores the words the service had answered and names the kept audio.
TEST(DisplayLostDesktop, AMemoWhoseDisplayGoesAwayComesBackWithItsWordsAndItsAudioNamed)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));

    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";

    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(QStringLiteral("shortcut %1 registered").arg(shortcut.caps).toUtf8());
    }, 20000)) << output();
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), shortcut.keys });
    // Two seconds of audio streamed, and the service answers the first words.
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 2 * 48000; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    const QString words = QStringLiteral("the words said before the logout");
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                              { "transcript", words }, { "item_id", "item_1" } });
    ASSERT_TRUE(TestWait::until([&] { return journalHolds(words); }, 10000)) << output();

    // The display goes away for the program: the X server drops its connection.
    const QStringList windows = DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(app.processId()) })
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(windows.isEmpty()) << output();
    DesktopProbe::run(QStringLiteral("xkill"), { QStringLiteral("-id"), windows.first() });
    ASSERT_TRUE(app.waitForFinished(15000)) << "the program outlived its display\n" << output();
    output();

    // The next launch.
    QProcess next;
    ASSERT_TRUE(DesktopProbe::startProgram(next));
    QByteArray nextLog;
    const auto nextOutput = [&] { return (nextLog += next.readAll()).toStdString(); };
    QString history;
    ASSERT_TRUE(TestWait::until([&] {
        nextOutput();
        history = DesktopProgram::notificationHistory();
        return history.contains(QStringLiteral("Unfinished recording kept"));
    }, 30000)) << nextOutput() << history.toStdString();
    const QString recordings = DesktopProbe::programDataFolder() + QStringLiteral("/Recordings");
    const QStringList kept = QDir(recordings).entryList({ QStringLiteral("*.wav") }, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << history.toStdString();
    EXPECT_TRUE(history.contains(kept[0])) << "the notification names the file\n" << history.toStdString();
    EXPECT_TRUE(history.contains(QStringLiteral("saved to the history"))) << history.toStdString();
    EXPECT_GT(QFileInfo(QDir(recordings).filePath(kept[0])).size(), 44 + 2 * 48000);

    ASSERT_TRUE(ProcessSignal::send(next.processId(), SIGTERM));
    ASSERT_TRUE(next.waitForFinished(15000)) << nextOutput();
    DesktopProgram::ProgramStore program;
    const auto stored = program.store.fetchRecentAudioTranscripts(10, 0);
    ASSERT_EQ(stored.size(), 1u) << nextOutput();
    EXPECT_EQ(stored[0].textContent, words);
    EXPECT_FALSE(journalHolds(words)) << "stored: the journal is gone";

    keyring.terminate();
    keyring.waitForFinished(5000);
}
