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

#include <QJsonObject>

#include <memory>

// The real program, signed in to the fake service through a relay that can go silent (no close,
// as a dropped Wi-Fi link), under the service's default model. The service answers a commit with
// the stretches of the timecode that socket heard. What is said is a timecode, so the words show
// which of it the service heard, sample by sample.
class StalledSocketDesktop : public SignedInDesktop {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SignedInDesktop::SetUp());
        realtime.setCommitHandler([this](int connection, const QString& item) {
            realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                                               { "item_id", item },
                                               { "transcript", Timecode::describe(realtime.appendedAudio(connection)) } });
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

    // Stops the recording, then checks what was said: the timecode from where the first socket
    // began to where the recording stopped, in one unbroken stretch, is what the last socket
    // heard, what was pasted and what was stored as one new memo.
    void stopAndExpectEverySecondPastedAndStored()
    {
        const int last = realtime.connectionCount() - 1;
        const size_t storedBefore = DesktopProgram::ProgramStore().store.fetchRecentAudioTranscripts(10, 0).size(); // by earlier cases
        pressVoiceShortcut();
        ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit"), last).isEmpty(); }, 20000))
            << "the shortcut did not stop the recording\n" << output();
        const auto first = Timecode::stretches(realtime.appendedAudio(0));
        const auto heard = Timecode::stretches(realtime.appendedAudio(last));
        ASSERT_TRUE(!first.empty() && !heard.empty()) << "no timecode reached the service";
        spoken = Timecode::describe({ { first[0].first, heard.back().last } });
        EXPECT_TRUE(target.printed(("PASTED 0 " + spoken + " IN paste-target").toUtf8().constData()))
            << target.readAll().constData() << "\nheard " << Timecode::describe(heard).toStdString() << "\n" << output();

        const auto stored = DesktopProgram::quitAndReadMemos(app);
        ASSERT_TRUE(stored) << "the program did not end\n" << output();
        ASSERT_EQ(stored->size(), storedBefore + 1) << output();
        EXPECT_EQ(stored->front().textContent.value_or(QString()).toStdString(), spoken.toStdString());
    }

    std::unique_ptr<FreezableTcpRelay> link;
    PasteTarget target;
    TestMicrophone microphone;
    QString spoken;
};

