#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <functional>

namespace {

// Journals of unstored words anywhere in the program's cache folder that hold every word of text
// (streamed words may reach the file over several lines).
bool journalHolds(const QString& text)
{
    QDirIterator it(qEnvironmentVariable("XDG_CACHE_HOME"), { QStringLiteral("*.transcript") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        const QStringList words = text.split(QLatin1Char(' '));
        if (std::all_of(words.begin(), words.end(), [&](const QString& w) { return bytes.contains(w.toUtf8()); }))
            return true;
    }
    return false;
}

// Events the service streams for one item: its words as deltas, as a model without server VAD
// sends them before the stop, or also its completion.
QList<QJsonObject> answered(const QString& words, bool completed)
{
    QList<QJsonObject> events;
    for (const QString& word : words.split(QLatin1Char(' ')))
        events << QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" },
            { "delta", (events.isEmpty() ? QString() : QStringLiteral(" ")) + word }, { "item_id", "item_1" } };
    if (completed)
        events << QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "transcript", words },
            { "item_id", "item_1" } };
    return events;
}

} // namespace

// A session that logs out (its display goes away) or a kill while a memo is recorded: the program
// ends at once, and the next launch stores the words the user saw and names the kept audio, or
// says that it was not transcribed.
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
    const QString recordings = qEnvironmentVariable("XDG_DATA_HOME") + QLatin1Char('/')
        + BuildVariant::dataFolderName(QStringLiteral(BRINVO_APP_ID)) + QStringLiteral("/Recordings");

    const auto kill = [](QProcess& app) { ASSERT_TRUE(ProcessSignal::send(app.processId(), SIGKILL)); };
    const struct {
        const char* name;
        QString words; // empty: the service answered nothing
        bool completed;
        std::function<void(QProcess&)> end;
    } cases[] = {
        { "display gone", QStringLiteral("the words said before the logout"), true,
            [](QProcess& app) {
                // The X server drops the program's connection, as at a logout.
                const QStringList windows = DesktopProbe::run(QStringLiteral("xdotool"),
                    { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(app.processId()) })
                                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                ASSERT_FALSE(windows.isEmpty());
                DesktopProbe::run(QStringLiteral("xkill"), { QStringLiteral("-id"), windows.first() });
            } },
        { "killed", QStringLiteral("the words said before the kill"), true, kill },
        { "killed while the words stream", QStringLiteral("streamed words nobody completed"), false, kill },
        { "killed before any words", QString(), false, kill },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList keptBefore = QDir(recordings).entryList({ QStringLiteral("*.wav") }, QDir::Files);
        const size_t storedBefore
            = DesktopProgram::ProgramStore(QFileInfo(recordings).absolutePath()).store.fetchRecentAudioTranscripts(50, 0).size();
        QProcess app;
        QByteArray log;
        const auto output = [&] { return (log += app.readAll()).toStdString(); };
        ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
        const qsizetype audioBefore = realtime.appendedAudio().size();
        DesktopProgram::pressVoiceShortcut(shortcut);
        // Two seconds of audio streamed, and the service answers the first words.
        ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() - audioBefore > 2 * 48000; }, 20000))
            << "no audio reached the realtime socket\n" << output();
        if (!c.words.isEmpty()) {
            for (const QJsonObject& event : answered(c.words, c.completed))
                realtime.sendEvent(realtime.connectionCount() - 1, event);
            ASSERT_TRUE(TestWait::until([&] { return journalHolds(c.words); }, 10000)) << output();
        }
        c.end(app);
        ASSERT_TRUE(app.waitForFinished(15000)) << "the program outlived its end\n" << output();

        // The next launch.
        QProcess next;
        ASSERT_TRUE(DesktopProbe::startProgram(next));
        QByteArray nextLog;
        const auto nextOutput = [&] { return (nextLog += next.readAll()).toStdString(); };
        // The recording kept at this launch, and the notification that names it.
        QString history;
        QStringList kept;
        ASSERT_TRUE(TestWait::until([&] {
            nextOutput();
            kept = QDir(recordings).entryList({ QStringLiteral("*.wav") }, QDir::Files);
            for (const QString& name : keptBefore)
                kept.removeOne(name);
            history = DesktopProgram::notificationHistory();
            return kept.size() == 1 && history.contains(kept[0]);
        }, 30000)) << "no notification names a kept recording\n" << nextOutput() << history.toStdString();
        EXPECT_TRUE(history.contains(QStringLiteral("Unfinished recording kept")));
        EXPECT_TRUE(history.contains(kept[0]
            + (c.words.isEmpty() ? QStringLiteral(". It was not transcribed.") : QStringLiteral(". Its words were saved to the history."))))
            << history.toStdString();
        EXPECT_GT(QFileInfo(QDir(recordings).filePath(kept[0])).size(), 44 + 2 * 48000);

        ASSERT_TRUE(ProcessSignal::send(next.processId(), SIGTERM));
        ASSERT_TRUE(next.waitForFinished(15000)) << nextOutput();
        DesktopProgram::ProgramStore program(QFileInfo(recordings).absolutePath());
        const auto stored = program.store.fetchRecentAudioTranscripts(50, 0);
        if (c.words.isEmpty()) {
            EXPECT_EQ(stored.size(), storedBefore) << "nothing to store";
            continue;
        }
        ASSERT_EQ(stored.size(), storedBefore + 1) << nextOutput();
        EXPECT_EQ(stored[0].textContent, c.words);
        EXPECT_FALSE(journalHolds(c.words)) << "stored: the journal goes";
    }

    keyring.terminate();
    keyring.waitForFinished(5000);
}
