#pragma once

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FreezableTcpRelay.h"
#include "PasteTarget.h"
#include "SignedInDesktop.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"
#include "Utilities/Settings.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

// The real program, signed in to the fake service through a relay that can go silent (no close,
// as a dropped Wi-Fi link) or refuse every connection, under the service's default model. The
// service answers a commit with the stretches of the timecode that socket heard since its last
// commit. What is said is a timecode, so the words show which of it the service heard, sample by
// sample.
class StalledSocketDesktop : public SignedInDesktop {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SignedInDesktop::SetUp());
        realtime.setCommitHandler([this](int connection, const QString& item) {
            const QByteArray audio = realtime.appendedAudio(connection);
            Answered& answered = committed[connection];
            const qsizetype from = std::exchange(answered.bytes, audio.size());
            const auto named = Timecode::stretchesSince(audio, from, answered.lastBlock);
            realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                                               { "item_id", item },
                                               { "transcript", Timecode::describe(named) } });
        });
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
        link = std::make_unique<FreezableTcpRelay>(fake.port());
        shortcut = DesktopProgram::signIn(fake, [&](Settings& s) {
            s.setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(link->port()));
        });
        ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";
    }

    // The stretches a memo's words name, in their order; nothing when a word names none.
    static std::optional<std::vector<Timecode::Stretch>> namedStretches(const QString& text)
    {
        std::vector<Timecode::Stretch> out;
        static const QRegularExpression word(QStringLiteral("^b(\\d+)-(\\d+)$"));
        for (const QString& w : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
            const auto match = word.match(w);
            if (!match.hasMatch())
                return std::nullopt;
            out.push_back({ match.captured(1).toInt(), match.captured(2).toInt() });
        }
        return out;
    }

    // Whether the words name every block from first to last once, in order.
    static bool namesEachBlockOnce(const QString& text, int first, int last)
    {
        const auto named = namedStretches(text);
        if (!named || named->empty() || named->front().first != first || named->back().last != last)
            return false;
        for (size_t i = 1; i < named->size(); ++i)
            if ((*named)[i].first != (*named)[i - 1].last + 1)
                return false;
        return true;
    }

    // The stretches heard on any socket, joined where they meet or overlap.
    std::vector<Timecode::Stretch> heardOnAnySocket() const
    {
        std::vector<Timecode::Stretch> all;
        for (int connection = 0; connection < realtime.connectionCount(); ++connection)
            for (const Timecode::Stretch& s : Timecode::stretches(realtime.appendedAudio(connection)))
                all.push_back(s);
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Timecode::Stretch> covered;
        for (const Timecode::Stretch& s : all) {
            if (!covered.empty() && s.first <= covered.back().last + 1)
                covered.back().last = std::max(covered.back().last, s.last);
            else
                covered.push_back(s);
        }
        return covered;
    }

    // The recording is stopped when the last socket has been sent block `until` at least.
    void awaitLastSocketAt(int until, int timeoutMs)
    {
        QElapsedTimer sinceLook;
        int reached = 0;
        ASSERT_TRUE(TestWait::until([&] {
            if (sinceLook.isValid() && sinceLook.elapsed() < 500)
                return false;
            sinceLook.start();
            output();
            const auto heard = Timecode::stretches(realtime.appendedAudio(realtime.connectionCount() - 1).right(10 * 48000));
            reached = heard.empty() ? 0 : heard.back().last;
            return reached >= until;
        }, timeoutMs)) << "the last socket reached block " << reached << " of " << until << "\n" << output();
    }

    // Stops the recording, then checks what was said: the timecode from where the first socket
    // began to where the recording stopped, every block once and in order, is what was pasted and
    // what was stored.
    void stopAndExpectEverySecondPastedAndStored()
    {
        const size_t storedBefore = DesktopProgram::ProgramStore().store.fetchRecentAudioTranscripts(10, 0).size(); // by earlier cases
        pressVoiceShortcut();
        ASSERT_TRUE(target.printed(" IN paste-target")) << "nothing was pasted\n" << target.readAll().constData() << "\n" << output();
        const int last = realtime.connectionCount() - 1;
        const auto first = Timecode::stretches(realtime.appendedAudio(0).left(10 * 48000));
        const auto heard = Timecode::stretches(realtime.appendedAudio(last).right(10 * 48000));
        ASSERT_TRUE(!first.empty() && !heard.empty()) << "no timecode reached the service";
        const int from = first[0].first;
        const int to = heard.back().last;
        const QByteArray printed = target.readAll();
        const qsizetype at = printed.indexOf("PASTED 0 ");
        const qsizetype end = printed.indexOf(" IN paste-target", at);
        ASSERT_TRUE(at >= 0 && end > at) << printed.constData();
        pasted = QString::fromUtf8(printed.mid(at + 9, end - at - 9));
        EXPECT_TRUE(namesEachBlockOnce(pasted, from, to))
            << "pasted " << pasted.toStdString() << "\nsaid b" << from << "-" << to << "\n" << output();

        const auto stored = DesktopProgram::quitAndReadMemos(app);
        ASSERT_TRUE(stored) << "the program did not end\n" << output();
        ASSERT_EQ(stored->size(), storedBefore + 1) << output();
        EXPECT_EQ(stored->front().textContent.value_or(QString()), pasted);
    }

    std::unique_ptr<FreezableTcpRelay> link;
    PasteTarget target;
    TestMicrophone microphone;
    QString pasted;
    // Per connection: the audio its commits took, and the last block they named.
    struct Answered {
        qsizetype bytes = 0;
        int lastBlock = -1;
    };
    std::map<int, Answered> committed;
};

