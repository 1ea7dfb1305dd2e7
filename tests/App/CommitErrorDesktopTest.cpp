#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "PasteTarget.h"
#include "SignedInDesktop.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QDir>
#include <QRegularExpression>

// The real program under the model that ends utterances at pauses. The user says three seconds,
// pauses for one and goes on until the stop; the service streams five words for one of the two
// utterances and answers it with an error event (a server error). At a pause the error costs the
// socket: the next one is sent the audio again, and its answer replaces the five words. At the
// stop's commit nothing is sent again: the five words stand, and the audio is kept and named.
namespace {

struct Case {
    const char* name;
    bool atStop; // the stop's commit takes the utterance, else a pause ends it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether text is the timecode from its first block on, as words ("b0-149 b150-260"), each block
// once and in order.
bool everyBlockOnceInOrder(const QString& text)
{
    int next = 0;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        const auto match = QRegularExpression(QStringLiteral("^b(\\d+)-(\\d+)$")).match(word);
        if (!match.hasMatch() || match.captured(1).toInt() != next)
            return false;
        next = match.captured(2).toInt() + 1;
    }
    return !words.isEmpty();
}

class CommitErrorDesktop : public SignedInDesktop, public ::testing::WithParamInterface<Case> { };

} // namespace

TEST_P(CommitErrorDesktop, AServerErrorForAnUtteranceWithShownWordsLosesNoneOfItsSpeech)
{
    shortcut = DesktopProgram::signInForTimecodeAnswers(fake, realtime);
    bool failed = false;
    realtime.setTurnDetection(FakeRealtimeService::TurnDetection { 500, 0.01,
        [](const QByteArray& audio) { return Timecode::describe(audio); },
        [&](int connection, const QString& item, bool atStop) {
            if (failed || atStop != GetParam().atStop)
                return false;
            failed = true;
            for (const char* word : { "one", " two", " three", " four", " five" })
                realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" },
                                                   { "item_id", item }, { "delta", word } });
            realtime.sendEvent(connection, QJsonObject { { "type", "error" },
                                               { "error", QJsonObject { { "type", "server_error" }, { "code", "server_error" },
                                                              { "message", "The server had an error while processing your request." } } } });
            return true;
        } });

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";

    // The recordings kept so far, by an earlier case.
    const QDir recordings(DesktopProbe::programDataFolder() + QStringLiteral("/Recordings"));
    const auto keptSinceStart = [&, before = recordings.entryList({ QStringLiteral("*.wav") }, QDir::Files)] {
        QStringList kept = recordings.entryList({ QStringLiteral("*.wav") }, QDir::Files);
        for (const QString& name : before)
            kept.removeAll(name);
        return kept;
    };

    const QString partly = QStringLiteral("Part of the recording was not transcribed");
    const int toldBefore = DesktopProgram::notificationsTitled(partly);
    // Every word of the failed utterance was shown and pasted: its audio is kept, not told as
    // untranscribed.
    const QString kept = QStringLiteral("The recording was kept");
    const int keptBefore = DesktopProgram::notificationsTitled(kept);

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; }))
        << "no recording started\n" << output();
    std::vector<int16_t> speech = Timecode::blocks(0, 150);
    for (const auto& part : { Timecode::silence(1), Timecode::blocks(150, 60 * 50) })
        speech.insert(speech.end(), part.begin(), part.end());
    ASSERT_TRUE(microphone.play(speech));
    ASSERT_TRUE(TestWait::until([&] {
        const auto heard = Timecode::stretches(realtime.appendedAudio(realtime.connectionCount() - 1));
        return !heard.empty() && heard.back().last >= 150 + 2 * 50;
    }, 60000)) << "the speech did not reach the service\n" << output();
    ASSERT_TRUE(failed || GetParam().atStop) << "the service answered no utterance with the error\n" << output();
    pressVoiceShortcut(); // stop

    ASSERT_TRUE(target.printed(" IN paste-target")) << target.readAll().constData() << "\n" << output();
    const QString pasted = QString::fromUtf8(target.readAll()).section(QStringLiteral("PASTED 0 "), 1).section(QStringLiteral(" IN paste-target"), 0, 0);
    if (GetParam().atStop) {
        EXPECT_EQ(pasted, QStringLiteral("b0-149 one two three four five")) << output();
        EXPECT_TRUE(TestWait::until([&] { return DesktopProgram::notificationsTitled(kept) > keptBefore; }, 30000)) << "no notice\n" << DesktopProgram::notificationHistory().toStdString() << "\n" << output();
        EXPECT_EQ(DesktopProgram::notificationsTitled(partly), toldBefore) << DesktopProgram::notificationHistory().toStdString();
        const QStringList keptFiles = keptSinceStart();
        ASSERT_EQ(keptFiles.size(), 1) << "the audio of the five words was not kept\n" << output();
        EXPECT_TRUE(DesktopProgram::notificationHistory().contains(keptFiles.first())) << DesktopProgram::notificationHistory().toStdString();
    } else {
        EXPECT_TRUE(everyBlockOnceInOrder(pasted)) << pasted.toStdString() << "\n" << output();
        EXPECT_FALSE(pasted.contains(QStringLiteral("one"))) << pasted.toStdString();
        EXPECT_EQ(DesktopProgram::notificationsTitled(partly), toldBefore) << DesktopProgram::notificationHistory().toStdString();
    }

    const auto stored = DesktopProgram::quitAndReadMemos(app); // newest first
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    ASSERT_FALSE(stored->empty()) << output();
    EXPECT_EQ(stored->front().textContent.value_or(QString()), pasted);
    if (!GetParam().atStop) {
        EXPECT_TRUE(keptSinceStart().isEmpty()) << "every word came: nothing to keep";
    }
}

INSTANTIATE_TEST_SUITE_P(Where, CommitErrorDesktop, ::testing::Values(Case { "AtTheStopsCommit", true }, Case { "AtAPause", false }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
