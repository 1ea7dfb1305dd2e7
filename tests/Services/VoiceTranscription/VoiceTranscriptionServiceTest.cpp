/*
 * Exercises VoiceTranscriptionService end to end through the VoiceSessionFixture fakes. A case
 * starts a session in one capture mode and pushes microphone and system audio through the fake
 * capture, with capture times on the fake clock. It then drives the fake streaming clients'
 * partial, completed, failure and reconnect reports, and stops, switches mode or injects a fault.
 * Finally it checks the reported states, spool files, stored records, pasteboard, notifications
 * and costs. Loop-driven cases within one test share the fixture, so each iteration cancels the
 * service and clears what it left before the next case. Audio is counted at 24000 frames a second;
 * a default push is 480 frames, and a spool file is a 44-byte header plus two bytes a frame.
 */
#include "VoiceSessionTestSupport.h"

#include "FileSizeLimit.h"

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Storage/Database.h"
#include "Utilities/Hashing.h"

#include <QFile>

namespace {

using Intent = VoiceTranscriptionService::FinalizeIntent;
using Plan = VoiceTranscriptionService::ModeTransitionPlan;

// Adds two checks over what the fixture records: whether every streaming client made so far was
// called off, and whether the reported states went from recording to error with no idle in
// between.
class VoiceSession : public VoiceSessionFixture {
protected:
    // True only when each client in clients.made has at least one cancel; with no clients made the
    // loop never runs and the result is true, so the check proves nothing in that case.
    bool allClientsCancelled() const
    {
        for (const auto& c : clients.made)
            if (c->cancels == 0)
                return false;
        return true;
    }
    bool noIdleBetweenRecordingAndError() const
    {
        // Finds the first recording state; when none was reported the iterator is end, the loop is
        // skipped and the result is false.
        auto rec = std::find(states.begin(), states.end(), State::recording());
        // Walks forward from that recording state: the first error seen gives true, the first idle
        // gives false, and running out of states gives false, so an idle reported after the error
        // does not count.
        for (auto it = rec; it != states.end(); ++it) {
            if (it->kind == State::Kind::error)
                return true;
            if (it->kind == State::Kind::idle)
                return false;
        }
        return false;
    }
};

} // namespace

// Each start failure must end in the error state with the expected message and leave no open
// microphone or monitor stream, no spool file, no uncancelled client and no wake observer; the
// table arranges one fault at a time and the loop undoes it afterwards.
TEST_F(VoiceSession, StartFailuresLeaveNothingCapturingAndNoFile)
{
    struct Case {
        const char* name;
        Mode mode;
        std::function<void()> arrange;
        QString message; // a prefix for the spool case
    };
    // A plain file at the path a spool folder would take; passing its name as the spool folder
    // makes creating the spool fail, which is the unwritable-folder case.
    QFile blocker(tmp.path() + QStringLiteral("/not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Messages are matched as prefixes, so the spool case checks only its fixed opening and the
    // system error text after it may vary.
    const std::vector<Case> cases {
        { "signed out", Mode::voiceMemo, [] { Settings::shared().setVeskelDeviceToken({}); },
            "You are not signed in to Brinvo. Sign in from Preferences → Account." },
        { "no audio server", Mode::voiceMemo, [this] { permissions.microphone = MicrophoneAuthorization::denied; },
            "No audio server is answering. Start PulseAudio or PipeWire, then try again." },
        { "no screen capture for Live AI", Mode::liveAI, [this] { permissions.screenRecording = false; },
            "Screen Recording permission is required for Sys audio. Enable Brinvo in System Settings, then quit and reopen the app." },
        { "spool folder unwritable", Mode::voiceMemo, [&] { makeService(blocker.fileName()); },
            "Could not create the recording file: " },
        { "recorder start failure", Mode::voiceMemo, [this] { capture.sourceOpenFailure = QStringLiteral("device busy"); },
            "device busy" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arrange step may replace the service (the spool case calls makeService), so the
        // start below runs on whichever service it left in place.
        c.arrange();
        service->startRecording(c.mode);
        // A stream the server refuses is reported after the start returned.
        EXPECT_TRUE(TestWait::until([&] { return service->state().kind == State::Kind::error; }));
        EXPECT_TRUE(service->state().text.startsWith(c.message)) << service->state().text.toStdString();
        EXPECT_EQ(capture.openMicStreams(), 0);
        EXPECT_EQ(capture.openMonitorStreams(), 0);
        // spools() lists the spool folder, so an empty list means no spool file was made or the
        // failed start removed it.
        EXPECT_TRUE(spools().isEmpty());
        EXPECT_TRUE(allClientsCancelled());
        EXPECT_EQ(events.wakeObservers(), 0);

        // Reset for the next case.
        service->cancel();
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        permissions.microphone = MicrophoneAuthorization::authorized;
        permissions.screenRecording = true;
        capture.sourceOpenFailure.clear();
        // makeService with no argument rebuilds the service on the fixture's default spool folder,
        // so the blocked folder of the spool case does not carry into the next case.
        makeService();
    }
    // The Live AI case, denied screen recording, must still have led to at least one permission
    // request.
    EXPECT_GE(permissions.screenRecordingRequests, 1);
}

// With the microphone question unanswered the start only asks and stays idle; the stored answer
// callback decides, starting the session and its one microphone client when granted and ending in
// an error when declined.
TEST_F(VoiceSession, TheMicrophoneQuestionStartsTheSessionWhenGrantedAndFailsWhenDeclined)
{
    permissions.microphone = MicrophoneAuthorization::notDetermined;
    service->startRecording(Mode::voiceMemo);
    ASSERT_TRUE(permissions.pendingMicrophone);
    EXPECT_EQ(service->state(), State::idle());
    permissions.microphone = MicrophoneAuthorization::authorized;
    // std::exchange takes the pending callback out and leaves null behind, so it cannot run twice
    // and the second start below must register a fresh one.
    std::exchange(permissions.pendingMicrophone, nullptr)(true);
    ASSERT_TRUE(TestWait::until([&] { return service->state() == State::recording(); }));
    EXPECT_EQ(clients.of(Source::mic).size(), 1u);

    service->cancel();
    permissions.microphone = MicrophoneAuthorization::notDetermined;
    service->startRecording(Mode::voiceMemo);
    // Authorization reads denied by the time the declined callback runs, and the resulting message
    // is the same one a start denied outright gives in the first test.
    permissions.microphone = MicrophoneAuthorization::denied;
    std::exchange(permissions.pendingMicrophone, nullptr)(false);
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == State::Kind::error; }));
    EXPECT_EQ(service->state().text, "No audio server is answering. Start PulseAudio or PipeWire, then try again.");
}

// An unwritable spool folder does not stop a Live AI session: its microphone chunks still reach
// the microphone client, while a switch to a meeting is refused and the mode stays Live AI.
TEST_F(VoiceSession, ALiveAISessionRecordsWithoutAMicrophoneSpoolAndRefusesTheMeetingSwitch)
{
    QFile blocker(tmp.path() + QStringLiteral("/not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The service is rebuilt on the blocked folder, so no spool can be created there.
    makeService(blocker.fileName());
    start(Mode::liveAI);
    mic(0.5);
    EXPECT_EQ(micClient()->chunks(), 1);
    // In this setup, where no spool can be made, the meeting switch returns false.
    EXPECT_FALSE(service->trySetMode(Mode::meetingRecording));
    EXPECT_EQ(service->captureMode(), Mode::liveAI);
}

// In recording, transcribing, completed and error a second start must report no new state, make no
// client and open no monitor; it starts Live AI, which would open a monitor, so any start that
// slipped through would show in the monitor count.
TEST_F(VoiceSession, ASecondStartChangesNothingInEveryStateButIdle)
{
    const auto expectIgnored = [&](const char* name) {
        SCOPED_TRACE(name);
        // Counts are taken before the start, so only what the second start itself adds is
        // compared.
        const size_t reports = states.size();
        const size_t made = clients.made.size();
        service->startRecording(Mode::liveAI);
        EXPECT_EQ(states.size(), reports);
        EXPECT_EQ(clients.made.size(), made);
        EXPECT_EQ(capture.openMonitorStreams(), 0);
    };
    start(Mode::voiceMemo);
    expectIgnored("recording");

    // With the stopped report held back, the stop below leaves the service transcribing until the
    // report arrives.
    micClient()->stopReportsStopped = false;
    micClient()->partial(QStringLiteral("hello"));
    // One second of recording keeps this stop from being discarded, as the 0.2-second stop in the
    // next test is.
    clock.advance(1);
    stop();
    ASSERT_EQ(service->state(), State::transcribing());
    expectIgnored("transcribing");

    micClient()->report(RealtimeTranscriptionState::stopped());
    settle();
    ASSERT_EQ(service->state(), State::completed("hello"));
    expectIgnored("completed");

    // Cancelling returns to idle; without a device token the following start fails at once, giving
    // the error state for the last check.
    service->cancel();
    Settings::shared().setVeskelDeviceToken({});
    service->startRecording(Mode::voiceMemo);
    ASSERT_EQ(service->state().kind, State::Kind::error);
    expectIgnored("error");
}

// A stop 0.2 s after the start discards the session outright, even though a partial word had
// arrived: the spool is deleted, no cost or record is written, the client is cancelled once and
// the microphone stream is closed.
TEST_F(VoiceSession, AStopAfterAFifthOfASecondLeavesNoSpoolNoCostAndNoRecord)
{
    start(Mode::voiceMemo);
    mic(0.5);
    micClient()->partial(QStringLiteral("hi"));
    ASSERT_EQ(spools().size(), 1);
    // 0.2 s is the stretch checked here; the one-second stops elsewhere in this file are
    // transcribed.
    clock.advance(0.2);
    stop();
    EXPECT_EQ(service->state(), State::idle());
    EXPECT_TRUE(spools().isEmpty());
    EXPECT_TRUE(costs.empty());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(micClient()->cancels, 1);
    EXPECT_EQ(events.wakeObservers(), 0);
    EXPECT_EQ(capture.openMicStreams(), 0);
}

// Table of where each mode sends its sources. A voice memo streams only the microphone. Live AI
// streams both the microphone and system audio. A meeting streams nothing but spools both. The
// microphone spool holding the 0.5 level exists in every mode here.
TEST_F(VoiceSession, EachModeRoutesEverySourceToItsSpoolAndClient)
{
    struct Case {
        Mode mode;
        bool micClient, systemCaptured, systemClient, systemSpool;
    };
    const std::vector<Case> cases {
        { Mode::voiceMemo, true, false, false, false },
        { Mode::liveAI, true, true, true, false },
        { Mode::meetingRecording, false, true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Settings::rawValue(c.mode).toStdString());
        int micStarts = 0;
        // Counts onMicAudioStart calls, which must happen once on the first microphone chunk and
        // not again on the second.
        service->onMicAudioStart = [&] { ++micStarts; };
        start(c.mode);
        // A streaming client gets every chunk at once; audio that only goes to spools may gather.
        EXPECT_EQ(service->recorder().chunkBatchMilliseconds() == 0, c.micClient || c.systemClient);
        EXPECT_FALSE(service->hasCapturedMicAudio());
        mic(0.5);
        mic(0.5);
        settle();
        EXPECT_EQ(micStarts, 1);
        EXPECT_TRUE(service->hasCapturedMicAudio());
        // Two 480-frame microphone pushes give 960 frames in the spool that holds the 0.5 level.
        const auto micSpool = spoolHolding(0.5);
        ASSERT_TRUE(micSpool);
        EXPECT_EQ(micSpool->size(), 960u);
        EXPECT_EQ(micClient() != nullptr, c.micClient);
        if (micClient())
            EXPECT_EQ(micClient()->chunks(), 2);

        // pushSystem returns whether an open monitor stream took the chunk, so it is false in a
        // voice memo, which captures no system audio.
        EXPECT_EQ(capture.pushSystem(level(0.25)), c.systemCaptured);
        drain();
        EXPECT_EQ(systemClient() != nullptr, c.systemClient);
        if (systemClient())
            EXPECT_EQ(systemClient()->chunks(), 1);
        EXPECT_EQ(spoolHolding(0.25).has_value(), c.systemSpool);
        // A meeting has a microphone spool and a system spool; the other modes have only the
        // microphone one.
        EXPECT_EQ(spools().size(), c.systemSpool ? 2 : 1);

        if (c.mode == Mode::liveAI) {
            // While system audio is loud a quiet microphone is held back: neither spooled nor streamed.
            system(0.5);
            mic(0.01);
            EXPECT_EQ(micClient()->chunks(), 2);
            EXPECT_EQ(spoolHolding(0.5)->size(), 960u);
        }
        service->cancel();
        // Cancelling removes every spool, so the next case starts with an empty folder and the
        // counts above stay per case.
        EXPECT_TRUE(spools().isEmpty());
        // Emptying clients.made keeps micClient() and systemClient() from finding the previous
        // case's clients.
        clients.made.clear();
    }
}

// The system spool is placed by the capture times of its chunks, counted from the microphone's
// first sample: a monitor that truly starts late is padded by its gap, a backlog the server
// delivers late is not padded for the time it covers itself, and what it holds from before the
// microphone's first sample is left out. The first chunk goes where it was captured also when the
// spool already holds the silence of a switch to a meeting.
TEST_F(VoiceSession, TheSystemSpoolFollowsTheCaptureTimesOfItsChunks)
{
    // One system push: the time it was captured, relative to t0, and how many frames it holds.
    struct Push {
        bool system;
        double capturedAt; // seconds after the start
        int frames;
    };
    // leadingSilence counts the zero frames expected before the first system sample. early counts
    // the frames cut from the front of the pushed audio. switchAt turns the case into a voice memo
    // switched to a meeting at that time.
    struct Case {
        const char* name;
        double micStart; // < 0: no microphone audio
        std::vector<Push> system; // pushed after the clock moved to `arrival`
        double arrival;
        size_t leadingSilence; // before the first system sample
        size_t early = 0; // system frames captured before the microphone's first sample
        double switchAt = -1; // >= 0: a voice memo switched to a meeting then
    };
    // Sixty 480-frame chunks captured every 0.02 s from 0.01 s cover 0.01 to 1.21 s and all arrive
    // together at 1.22 s. Only the 0.01 s before the first is padded, 240 frames, so the spool
    // holds 240 + 28800 frames.
    std::vector<Push> backlog;
    for (int i = 0; i < 60; ++i)
        backlog.push_back({ true, 0.01 + 0.02 * i, 480 });
    // Worked at 24000 frames a second: a monitor at 3.0 s gets 72000 silent frames and one at 0.4
    // s gets 9600. With the microphone at 1.5 s, a monitor at 1.6 s gets 2400. With no microphone
    // audio, a monitor at 2.0 s gets 48000, counted from the recording's start. A backlog from 0.1
    // s with the microphone at 0.3 s loses 0.2 s, 4800 frames. After a switch at 2.0 s, a monitor
    // at 2.3 s gets 48000 + 7200 = 55200.
    const std::vector<Case> cases {
        { "a monitor starting three seconds late", 0.0, { { true, 3.0, 480 } }, 3.02, 72000 },
        { "a backlog covering the time since the start", 0.0, backlog, 1.22, 240 }, // from 0.01 s
        // Even a short late start is placed where it was captured: dropping it would be an echo.
        { "a monitor within half a second", 0.0, { { true, 0.4, 480 } }, 0.42, 9600 },
        { "a microphone starting late as well", 1.5, { { true, 1.6, 480 } }, 1.62, 2400 },
        { "no microphone audio: the recording's start counts", -1, { { true, 2.0, 12000 }, { true, 2.5, 480 } }, 2.52, 48000 },
        { "a backlog reaching back before the microphone's first sample", 0.3, { { true, 0.1, 9600 } }, 0.5, 0, 4800 },
        // The switch writes silence up to its own time; the monitor starts 0.3 s after it.
        { "a monitor within half a second of a switch to a meeting", 0.0, { { true, 2.3, 480 } }, 2.32, 55200, 0, 2.0 },
        // The switch's silence counts from the recording's start, 0.4 s before the microphone's
        // first sample: the monitor's first 0.3 s fall within it and are left out.
        { "a switch's silence reaching past the monitor's start", 0.4, { { true, 2.1, 12000 } }, 2.62, 48000, 7200, 2.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and one clock, so every time is taken relative to t0 read at
        // the case's start.
        const double t0 = clock.now();
        // A case with a switch starts as a voice memo, which has no monitor, so its monitor opens
        // only at the switch; the other cases start as meetings with the monitor open from the
        // start.
        start(c.switchAt < 0 ? Mode::meetingRecording : Mode::voiceMemo);
        if (c.micStart >= 0) {
            // The clock is moved just past the microphone chunk's capture time, so the chunk
            // arrives 0.02 s after it was captured.
            clock.advance(c.micStart + 0.02);
            ASSERT_TRUE(capture.pushMic(level(0.5), t0 + c.micStart));
        }
        if (c.switchAt >= 0) {
            drain();
            // Moves the clock to the switch time; the difference is positive because earlier
            // advances stopped short of it.
            clock.advance(t0 + c.switchAt - clock.now());
            ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
            // The monitor starts after the switch returns, and the pushes below are asserted to be
            // taken, so they wait until the recorder reports system capture running.
            ASSERT_TRUE(TestWait::until([&] { return service->recorder().isSystemAudioCaptureRunning(); }));
        }
        // Every system push is delivered at the arrival time; the distance between arrival and
        // capture time is what separates a backlog from a monitor that started late.
        clock.advance(t0 + c.arrival - clock.now());
        for (const Push& p : c.system)
            ASSERT_TRUE(capture.pushSystem(level(0.25, p.frames), t0 + p.capturedAt));
        drain();
        const auto spool = spoolHolding(0.25);
        ASSERT_TRUE(spool);
        size_t frames = 0;
        for (const Push& p : c.system)
            frames += size_t(p.frames);
        // In the last case the switch wrote 48000 frames from the recording's start. The monitor
        // at 2.1 s, however, lies only 1.7 s (40800 frames) after the microphone's first sample at
        // 0.4 s. So 7200 overlapping frames are dropped, and the spool holds 48000 + 12000 − 7200
        // = 52800.
        EXPECT_EQ(spool->size(), c.leadingSilence + frames - c.early);
        // Guarded because leadingSilence − 1 would wrap around for a size_t when there is no
        // leading silence.
        if (c.leadingSilence > 0)
            EXPECT_EQ((*spool)[c.leadingSilence - 1], 0);
        // The first system sample must sit exactly at index leadingSilence, so the padding is
        // neither a frame short nor a frame long.
        EXPECT_EQ((*spool)[c.leadingSilence], 8191);
        service->cancel();
        clients.made.clear();
    }
}

// System audio that comes before the microphone's first chunk waits for it, so that a monitor
// whose chunk is routed first is not padded for the microphone's own start.
TEST_F(VoiceSession, SystemAudioBeforeTheFirstMicrophoneChunkWaitsForIt)
{
    // System audio captured at 1.5 s arrives first and is held, writing nothing. Once the
    // microphone chunk from the same 1.5 s arrives, both spools start together with 480 frames
    // each, with no padding for the 1.5 s before the microphone's first sample.
    const double t0 = clock.now();
    start(Mode::meetingRecording);
    clock.advance(1.52);
    ASSERT_TRUE(capture.pushSystem(level(0.25), t0 + 1.5));
    drain();
    EXPECT_EQ(spoolHolding(0.25), std::nullopt);
    ASSERT_TRUE(capture.pushMic(level(0.5), t0 + 1.5));
    drain();
    const auto spool = spoolHolding(0.25);
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->size(), 480u);
    EXPECT_EQ(spoolHolding(0.5)->size(), 480u);
}

// Costs are recorded at the stop: first the whole recording time, then the system-audio time spent
// in Live AI. Both are measured so that setting the wall clock back an hour changes neither.
TEST_F(VoiceSession, StoppedSessionsRecordTheRecordingAndTheSystemAudioTime)
{
    start(Mode::voiceMemo);
    micClient()->completed(QStringLiteral("words"));
    clock.advance(3);
    ASSERT_TRUE(service->trySetMode(Mode::liveAI));
    clock.advance(2);
    clock.stepWallClock(-3600); // the clock is set back an hour: no system-audio time is lost
    clock.advance(2);
    ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
    clock.advance(3);
    stop();
    // Worked: 3 + 2 + 2 + 3 = 10 s of recording in the first entry, and the Live AI stretch of 2 +
    // 2 = 4 s in the second.
    ASSERT_EQ(costs.size(), 2u);
    EXPECT_EQ(costs[0], std::make_pair(QStringLiteral("gpt-realtime-whisper"), 10.0));
    EXPECT_NEAR(costs[1].second, 4.0, 1e-6);

    service->cancel();
    costs.clear();
    start(Mode::voiceMemo);
    micClient()->completed(QStringLiteral("words"));
    clock.advance(1);
    ASSERT_TRUE(service->trySetMode(Mode::liveAI));
    clock.advance(0.2);
    ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
    clock.advance(1);
    stop();
    // Here Live AI lasted 0.2 s. The recording entry is 1 + 0.2 + 1 = 2.2 s and is the only one,
    // so a system-audio stretch this short adds no entry of its own.
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_NEAR(costs[0].second, 2.2, 1e-6);
}

// transitionPlan depends only on the two modes and is checked without a fixture. A memo moving to
// a meeting reads stop mic and start capture; the reverse reads start mic and stop capture.
TEST(VoiceSessionPlan, TransitionPlanTable)
{
    using M = Settings::CaptureMode;
    struct Row {
        M from, to;
        Plan plan;
    };
    // Fields: start mic, stop mic, start system, stop system, start capture, stop capture.
    const std::vector<Row> rows {
        { M::voiceMemo, M::meetingRecording, { false, true, false, false, true, false } },
        { M::voiceMemo, M::liveAI, { false, false, true, false, true, false } },
        { M::meetingRecording, M::voiceMemo, { true, false, false, false, false, true } },
        { M::meetingRecording, M::liveAI, { true, false, true, false, false, false } },
        { M::liveAI, M::voiceMemo, { false, false, false, true, false, true } },
        { M::liveAI, M::meetingRecording, { false, true, false, true, false, false } },
    };
    for (const Row& r : rows)
        EXPECT_EQ(VoiceTranscriptionService::transitionPlan(r.from, r.to), r.plan)
            << Settings::rawValue(r.from).toStdString() << " -> " << Settings::rawValue(r.to).toStdString();
    // allCaptureModes lists each mode, so every mode-to-itself pair is checked against the
    // default-constructed plan.
    for (M m : Settings::allCaptureModes)
        EXPECT_EQ(VoiceTranscriptionService::transitionPlan(m, m), Plan {});
}

// Switching a memo to a meeting after 12 s cancels the memo's client and moves its pending partial
// words into the committed text. It also opens the new system spool with 12 s of silence, 288000
// frames, ahead of the first system chunk.
TEST_F(VoiceSession, AMemoMovedToAMeetingAfterTwelveSecondsGetsTwelveSecondsOfSystemSilence)
{
    start(Mode::voiceMemo);
    mic(0.5);
    auto memoClient = micClient();
    memoClient->partial(QStringLiteral("pending words"));
    clock.advance(12);
    clock.stepWallClock(-3600); // setting the clock moves no sample
    ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
    EXPECT_EQ(memoClient->cancels, 1);
    EXPECT_EQ(service->transcript().mic, "pending words");
    EXPECT_TRUE(service->transcript().micPartial.isEmpty());
    system(0.25);
    const auto spool = spoolHolding(0.25);
    ASSERT_TRUE(spool);
    // 288000 silent frames plus the one 480-frame system chunk pushed above.
    ASSERT_EQ(spool->size(), 288000u + 480u);
    EXPECT_TRUE(std::all_of(spool->begin(), spool->begin() + 288000, [](qint16 s) { return s == 0; }));
    EXPECT_EQ((*spool)[288000], 8191);
}

// A killed meeting comes back at the next launch as one recording: the recovery pairs a
// microphone spool with the system spool named after it, the name the session gives it.
TEST_F(VoiceSession, AKilledMeetingsSpoolsAreMixedBackIntoOneRecordingAtTheNextLaunch)
{
    // 36000 frames, 1.5 s, of each source leave two spool files behind.
    start(Mode::meetingRecording);
    mic(0.5, 36000);
    system(0.25, 36000);
    // What the kill leaves behind: the two spools as they stand on disk.
    QTemporaryDir left;
    // The two names are the microphone spool and the system spool named after it; recovery must
    // pair them by that name.
    const QStringList names = spools();
    ASSERT_EQ(names.size(), 2);
    for (const QString& name : names)
        ASSERT_TRUE(QFile::copy(spoolFolder() + QLatin1Char('/') + name, left.filePath(name)));
    const QString kept = left.filePath(QStringLiteral("Recordings"));
    // Recovery runs on the copies with a fixed timestamp, so the kept file's name is predictable,
    // and one mixed recording is expected, not two.
    const auto recovery = PreservedRecordings::recoverLeftoverSpools(left.path(), kept,
        QDateTime(QDate(2026, 3, 4), QTime(12, 5, 9)));
    EXPECT_EQ(recovery.kept, 1);
    EXPECT_EQ(QDir(kept).entryList(QDir::Files).join(", ").toStdString(), "Recording 2026-03-04 12-05-09.wav")
        << "spools " << names.join(", ").toStdString();
}

TEST_F(VoiceSession, TheSilenceOfAMeetingSwitchIsWrittenOnTheWriterQueue)
{
    // Five minutes of silence is 14 MB: the switch returns while the writer queue (held here)
    // still has it to write, and the spool has its length once the queue runs.
    start(Mode::voiceMemo);
    mic(0.5);
    clock.advance(300);
    {
        // ThreadStall holds the writer queue's thread for this scope, so whatever the switch
        // enqueues stays unwritten until the block ends.
        TestWait::ThreadStall writer(service->recorder().writingQueue().context());
        ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
        ASSERT_EQ(spools().size(), 2);
        // While the queue is held, each spool file is at most its 44-byte header plus the 960
        // bytes of the one microphone chunk, so the switch did not write its silence itself.
        for (const QString& name : spools())
            EXPECT_LE(QFileInfo(spoolFolder() + QLatin1Char('/') + name).size(), 44 + 960) << name.toStdString();
    }
    // drain lets the released queue write the enqueued silence before the sizes are read.
    drain();
    QList<qint64> sizes;
    for (const QString& name : spools())
        sizes.append(QFileInfo(spoolFolder() + QLatin1Char('/') + name).size());
    std::sort(sizes.begin(), sizes.end());
    // Microphone spool: 44 + 960 bytes (480 frames, two bytes each). System spool: 44 + 300 ×
    // 24000 × 2 = 14,400,044 bytes of silence. Sorting makes the comparison independent of the
    // listing order.
    EXPECT_EQ(sizes, (QList<qint64> { 44 + 960, 44 + 300LL * 24000 * 2 }));
}

// When the microphone in use goes away and the server moves the stream, exactly one notification
// names the device the stream moved to, and recording continues with the same client.
TEST_F(VoiceSession, AMicrophoneThatGoesAwayIsNamedByTheSourceRecordingMovesTo)
{
    start(Mode::voiceMemo);
    mic(0.5);
    // Removing the first device from the fake list makes it absent, so the move below reads as the
    // old device having gone.
    capture.devices.removeFirst(); // "mic" unplugged
    ASSERT_TRUE(capture.moveMic(QStringLiteral("fakemic")));
    ASSERT_TRUE(TestWait::until([&] { return !notifications.posted.empty(); }));
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].title, "Microphone changed");
    // The body names the target device by its description, not by the raw name given to moveMic.
    EXPECT_EQ(notifications.posted[0].body,
        QStringLiteral("The microphone in use went away. Recording continues from \u201CTest Microphone\u201D."));
    // The recording goes on from there.
    mic(0.25);
    EXPECT_EQ(micClient()->chunks(), 2);
    EXPECT_EQ(service->state(), State::recording());
}

// A chosen microphone that is away at the start is told, and so is what the server does with the
// stream: the chosen microphone comes back, or the default one changes; each as what happened,
// not as one that went away.
TEST_F(VoiceSession, AMicrophoneThatComesBackOrANewDefaultIsToldAsWhatHappened)
{
    // The chosen device is missing from the device list at the start, so the start notice says it
    // fell back to the default; later moves are then told as a return or as a change of default.
    service->recorder().setInputDevice(QStringLiteral("fakemic")); // chosen, but away at the start
    const QList<AudioCapture::Device> all = capture.devices;
    capture.devices = { all[0] };
    start(Mode::voiceMemo);
    ASSERT_TRUE(TestWait::until([&] { return notifications.posted.size() == 1u; }));
    EXPECT_EQ(notifications.posted[0].title, "Microphone not connected");
    EXPECT_EQ(notifications.posted[0].body,
        QStringLiteral("The microphone \u201CTest Microphone\u201D is not connected; recording from Default (Built-in Microphone)."));
    mic(0.5);
    // Restoring the full list before the move makes the chosen device present again, so the move
    // back is told as its return.
    capture.devices = all; // it is plugged in again and the server moves the stream back
    ASSERT_TRUE(capture.moveMic(QStringLiteral("fakemic")));
    ASSERT_TRUE(TestWait::until([&] { return notifications.posted.size() == 2u; }));
    EXPECT_EQ(notifications.posted[1].body, QStringLiteral("\u201CTest Microphone\u201D is back. Recording continues from it."));

    // With no device chosen the stream follows the default, so the move is told as the default
    // changing, not as a device going away.
    service->recorder().setInputDevice(QString()); // the default source, which the user changes
    ASSERT_TRUE(capture.moveMic(QStringLiteral("mic")));
    ASSERT_TRUE(TestWait::until([&] { return notifications.posted.size() == 3u; }));
    EXPECT_EQ(notifications.posted[2].body,
        QStringLiteral("The default microphone changed to \u201CBuilt-in Microphone\u201D. Recording continues from it."));
    EXPECT_EQ(service->state(), State::recording());
}

// The audio server pauses the microphone (a suspended source): the session tells so while it
// lasts, and the memo's notice names each stretch nothing was recorded in, a pause that lasts to
// the stop too.
TEST_F(VoiceSession, StretchesTheAudioServerPausedTheMicrophoneInAreNamedInTheMemosNotice)
{
    // Records each paused report in order: true when the server suspends the source, false when it
    // resumes it.
    std::vector<bool> told;
    service->onMicPaused = [&](bool paused) { told.push_back(paused); };
    start(Mode::voiceMemo);
    // Monotonic start time; resumeMic's times and the notice's times are relative to it.
    const double startedAt = clock.monotonicNow();
    mic(0.5);
    micClient()->completed(QStringLiteral("Before the pause."));
    clock.advance(35);
    ASSERT_TRUE(capture.pauseMic());
    ASSERT_TRUE(TestWait::until([&] { return told == std::vector { true }; }));
    clock.advance(24);
    // The resume reports the gap from 35 s to 59 s after the start, the 24 s just advanced.
    ASSERT_TRUE(capture.resumeMic(startedAt + 35, startedAt + 59));
    ASSERT_TRUE(TestWait::until([&] { return told == std::vector { true, false }; }));
    mic(0.5);
    micClient()->completed(QStringLiteral("After it."));
    clock.advance(20);
    // The second pause starts at 1:19 (59 + 20 s) and is still on at the stop 10 s later, so it is
    // named up to the stop at 1:29.
    ASSERT_TRUE(capture.pauseMic());
    ASSERT_TRUE(TestWait::until([&] { return told.size() == 3u; }));
    clock.advance(10);
    stop();

    EXPECT_EQ(service->state(), State::completed(QStringLiteral("Before the pause. After it.")));
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].title, QString::fromLatin1(MemoLanding::notRecordedTitle));
    // Both stretches share one sentence, and the two committed texts are joined with a space in
    // the completed state.
    EXPECT_EQ(notifications.posted[0].body,
        QStringLiteral("Nothing was recorded from 0:35 to 0:59 and from 1:19 to 1:29: the sound server paused the microphone."));
}

// What the microphone's stream tells of the stretches it missed is what the notice names: a pause
// it found nothing missing in names none (however long ago the pause began), and audio lost
// while the capture read too late is named as such, on the panel's banner too.
TEST_F(VoiceSession, TheMemosNoticeNamesTheStretchesTheMicrophoneStreamMissed)
{
    struct Case {
        const char* name;
        bool paused;                                 // the server paused the source at 0:35
        std::optional<std::pair<double, double>> gap; // what the stream tells, from the start
        QString notice;                              // none when empty
    };
    // Worked: a gap from 35.0 to 47.5 s is shown as 0:35 to 0:48, with the half second rounded up.
    // With paused set the stretch blames the server; without it, it blames the computer being too
    // busy.
    const std::vector<Case> cases {
        { "a short pause with nothing missing", true, std::nullopt, {} },
        { "a pause the stream tells after the audio that followed it", true, std::pair { 35.0, 59.0 },
            QStringLiteral("Nothing was recorded from 0:35 to 0:59: the sound server paused the microphone.") },
        { "audio lost while the capture read too late", false, std::pair { 35.0, 47.5 },
            QStringLiteral("Nothing was recorded from 0:35 to 0:48: the computer was too busy to take in the "
                           "microphone's audio.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        std::vector<QString> shown;
        service->onMicGap = [&](const QString& sentence) { shown.push_back(sentence); };
        start(Mode::voiceMemo);
        const double startedAt = clock.monotonicNow();
        mic(0.5);
        micClient()->completed(QStringLiteral("Before."));
        clock.advance(35);
        // A one-second pause with a resume; the first case expects no notice at all, so the pause
        // alone names nothing when the stream reports no gap.
        if (c.paused) {
            ASSERT_TRUE(capture.pauseMic());
            settle();
            clock.advance(1);
            ASSERT_TRUE(capture.resumeMic());
            settle();
        }
        mic(0.5);
        micClient()->completed(QStringLiteral("After."));
        clock.advance(30);
        // The gap is reported 30 s after the audio that followed it; the notice still uses the
        // times the report carries.
        if (c.gap)
            ASSERT_TRUE(capture.tellMicGap(startedAt + c.gap->first, startedAt + c.gap->second, c.paused));
        settle();
        stop();

        EXPECT_EQ(service->state(), State::completed(QStringLiteral("Before. After.")));
        if (c.notice.isEmpty()) {
            EXPECT_TRUE(notifications.posted.empty()) << notifications.posted.size();
        } else {
            ASSERT_EQ(notifications.posted.size(), 1u);
            EXPECT_EQ(notifications.posted[0].body, c.notice);
        }
        // The panel is told of lost audio; a pause showed while it lasted.
        EXPECT_EQ(shown, c.gap && !c.paused ? std::vector { c.notice } : std::vector<QString> {});
        // The callback captures the local vector by reference, so it is cleared before that vector
        // goes out of scope.
        service->onMicGap = nullptr;
        service->cancel();
        settle();
    }
}

// Meeting to memo to meeting: the system spool is padded by the 5 s memo stretch, so it holds
// 48000 + 120000 = 168000 frames, 7 × 24000. A later Live AI switch starts clients in a new group,
// while a client added next to running ones joins their group.
TEST_F(VoiceSession, MeetingMemoMeetingPadsTheGapAndStreamingAgainTakesANewGroupId)
{
    start(Mode::meetingRecording);
    clock.advance(2);
    system(0.25, 48000); // the first two seconds
    ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
    // The memo's microphone client is the session's first client; the meeting made none.
    ASSERT_EQ(clients.made.size(), 1u);
    const QString firstGroup = micClient()->groupId;
    EXPECT_FALSE(firstGroup.isEmpty());
    settle(); // the monitor's start completes on a later turn
    // Leaving the meeting must close the monitor stream.
    EXPECT_EQ(capture.openMonitorStreams(), 0);

    clock.advance(5);
    ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
    drain();
    EXPECT_EQ(spoolHolding(0.25)->size(), size_t(7 * 24000));

    ASSERT_TRUE(service->trySetMode(Mode::liveAI));
    // No client ran between the memo and this Live AI switch, so the new clients take a fresh
    // group id.
    EXPECT_NE(micClient()->groupId, firstGroup);
    // A client joining running ones keeps their group id.
    ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
    ASSERT_TRUE(service->trySetMode(Mode::liveAI));
    // Going from Live AI to a memo keeps the microphone client running, so the system client added
    // on the way back takes that client's group.
    EXPECT_EQ(systemClient()->groupId, micClient()->groupId);
}

// A switch to a meeting that cannot start system capture returns false and leaves the memo as it
// was.
TEST_F(VoiceSession, AFailedSystemStartOnAMeetingSwitchChangesNothing)
{
    start(Mode::voiceMemo);
    // Without screen recording the switch is refused before anything starts.
    permissions.screenRecording = false;
    EXPECT_FALSE(service->trySetMode(Mode::meetingRecording));
    permissions.screenRecording = true;

    // The recorder refuses system capture (it no longer records): the memo goes on streaming and
    // the meeting's spool made for the switch is gone again.
    service->recorder().cancelRecording();
    // Here the system start fails after the meeting's spool was made; the checks below show that
    // spool removed, the mode unchanged and the memo client not cancelled.
    EXPECT_FALSE(service->trySetMode(Mode::meetingRecording));
    EXPECT_EQ(service->captureMode(), Mode::voiceMemo);
    EXPECT_EQ(micClient()->cancels, 0);
    // Only the memo's microphone spool remains.
    EXPECT_EQ(spools().size(), 1);
}

TEST_F(VoiceSession, RestartsFollowTheNetworkAndWakeOnlyWhileStreaming)
{
    // Installed while the network is down: the first report is only taken in.
    events.status = NetworkPathStatus::unsatisfied;
    // The first path report arrives while the network is down and is taken as the starting
    // condition, so only the later change to satisfied restarts the client.
    start(Mode::voiceMemo);
    settle();
    EXPECT_EQ(clients.of(Source::mic).size(), 1u);
    micClient()->partial(QStringLiteral("said so far"));
    // The network's return cancels the first client and starts a second, and the words shown so
    // far are kept.
    events.setPath(NetworkPathStatus::satisfied);
    settle();
    ASSERT_EQ(clients.of(Source::mic).size(), 2u);
    EXPECT_EQ(clients.of(Source::mic)[0]->cancels, 1);
    EXPECT_EQ(service->transcript().mic, "said so far");

    // Lost, then regained: exactly one more restart.
    events.setPath(NetworkPathStatus::unsatisfied);
    // Two different down statuses in a row are one loss, and the two satisfied reports after them
    // are one return, hence exactly one more client.
    events.setPath(NetworkPathStatus::requiresConnection);
    settle();
    EXPECT_EQ(clients.of(Source::mic).size(), 2u);
    events.setPath(NetworkPathStatus::satisfied);
    events.setPath(NetworkPathStatus::satisfied);
    settle();
    EXPECT_EQ(clients.of(Source::mic).size(), 3u);

    // A meeting has no clients to restart.
    service->cancel();
    // Cancelling removes the wake observer, which exists only while clients stream.
    EXPECT_EQ(events.wakeObservers(), 0);
    clients.made.clear();
    start(Mode::meetingRecording);
    settle();
    events.setPath(NetworkPathStatus::unsatisfied);
    events.setPath(NetworkPathStatus::satisfied);
    events.wake();
    settle();
    // Network changes and a wake during a meeting make no client at all.
    EXPECT_TRUE(clients.made.empty());

    // A wake during Live AI replaces both clients in the same group.
    service->cancel();
    start(Mode::liveAI);
    const QString group = micClient()->groupId;
    // The wake replaces both Live AI clients at once, and both replacements keep the original
    // group id.
    events.wake();
    ASSERT_EQ(clients.of(Source::mic).size(), 2u);
    ASSERT_EQ(clients.of(Source::system).size(), 2u);
    EXPECT_EQ(micClient()->groupId, group);
    EXPECT_EQ(systemClient()->groupId, group);

    // The replaced client's late error does not end the new session.
    clients.of(Source::mic)[0]->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
    // The failure comes from the replaced client, which no longer belongs to the session, so the
    // state stays recording.
    settle();
    EXPECT_EQ(service->state(), State::recording());
}

TEST_F(VoiceSession, FinalizeStoresAndPastesTheWholeTextAndReturnsToIdle)
{
    start(Mode::voiceMemo);
    micClient()->partial(QStringLiteral("Hello"));
    micClient()->completed(QStringLiteral("Hello there."));
    clock.advance(1);
    // The partial after the completed sentence is appended with its leading space, giving the
    // final text below.
    micClient()->partial(QStringLiteral(" and more"));
    clock.advance(1);
    stop();
    const QString text = QStringLiteral("Hello there. and more");
    ASSERT_EQ(service->state(), State::completed(text));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].textContent, text);
    // The stored record carries the SHA-256 of the text's UTF-8 bytes as its hash.
    EXPECT_EQ(stored[0].dataHash, Hashing::sha256(text.toUtf8()));
    EXPECT_EQ(pasted(), text);
    EXPECT_EQ(keys.sent.size(), 0u) << "the keystroke follows after the paste delay";
    EXPECT_TRUE(spools().isEmpty());
    EXPECT_FALSE(micClient()->hasCallbacks());

    // A late word of the released client changes nothing.
    micClient()->partial(QStringLiteral(" late"));
    EXPECT_EQ(service->state(), State::completed(text));

    // The completed state lasts 0.4 s: it is still completed at 0.39 s and idle once 0.40 s has
    // passed.
    clock.advance(0.39);
    EXPECT_EQ(service->state().kind, State::Kind::completed);
    clock.advance(0.01);
    EXPECT_EQ(service->state(), State::idle());
}

TEST_F(VoiceSession, FinalizeEdgeCases)
{
    // Only whitespace.
    start(Mode::voiceMemo);
    micClient()->partial(QStringLiteral("   "));
    clock.advance(1);
    stop();
    // Text made only of whitespace counts as no speech: an error, no record and no pasteboard
    // operation.
    EXPECT_EQ(service->state(), State::error("No speech detected."));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(pasteboard.ops.empty());

    // A memo that spent a moment in Live AI is stored but not pasted.
    service->cancel();
    start(Mode::voiceMemo);
    micClient()->completed(QStringLiteral("kept here"));
    // Passing through Live AI, even for no time at all, marks the memo so that it is stored but
    // not pasted.
    ASSERT_TRUE(service->trySetMode(Mode::liveAI));
    ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
    clock.advance(1);
    stop();
    EXPECT_EQ(service->state(), State::completed("kept here"));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(pasteboard.ops.empty());

    // A throwing store: the paste and the state still follow.
    service->cancel();
    // Dropping the clips table makes the store fail; the state and the paste must not depend on
    // it.
    manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DROP TABLE clips")); });
    start(Mode::voiceMemo);
    micClient()->completed(QStringLiteral("not stored"));
    clock.advance(1);
    stop();
    EXPECT_EQ(service->state(), State::completed("not stored"));
    EXPECT_EQ(pasted(), "not stored");
}

// With auto-summary on, a Live AI transcript is handed to the summary callback with the configured
// prompt only from 1000 characters up, and it is never pasted.
TEST_F(VoiceSession, ALiveAITranscriptOfAThousandCharactersIsHandedOnForASummary)
{
    Settings::shared().defaults().setBool(QStringLiteral("transcriptionAutoSummariseEnabled"), true);
    // The emoji is one character but two UTF-16 units.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x91\x8D");
    for (const auto& [count, summarised] : { std::pair { 999, false }, std::pair { 1000, true } }) {
        SCOPED_TRACE(count);
        summaries.clear();
        start(Mode::liveAI);
        // Worked: for a count of 999 the text has 999 characters but 1000 UTF-16 units and is not
        // summarised; for 1000 it has 1000 characters and is. So the limit counts characters, not
        // QString length.
        const QString text = emoji + QString(count - 1, QLatin1Char('a'));
        micClient()->completed(text);
        clock.advance(1);
        stop();
        ASSERT_TRUE(TestWait::until([&] { return service->state() == State::completed(text); }))
            << testing::PrintToString(service->state());
        // runPosted runs the queued hand-off; until it runs, summaries stays empty.
        ASSERT_TRUE(runPosted()); // the hand-off is posted in the turn that completes
        EXPECT_TRUE(pasteboard.ops.empty());
        ASSERT_EQ(summaries.size(), summarised ? 1u : 0u);
        if (summarised) {
            EXPECT_EQ(summaries[0].first, text);
            EXPECT_EQ(summaries[0].second, Settings::shared().transcriptionSummarisationPrompt());
        }
        service->cancel();
    }

    // A client error that stores such a transcript hands it on too.
    summaries.clear();
    start(Mode::liveAI);
    // The emoji plus 999 letters is 1000 characters, at the limit, so the error path below must
    // hand it on as well.
    micClient()->completed(emoji + QString(999, QLatin1Char('a')));
    micClient()->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == State::Kind::error; }));
    ASSERT_TRUE(runPosted());
    EXPECT_EQ(summaries.size(), 1u);
}

TEST_F(VoiceSession, OneTableForEveryWayASessionFails)
{
    // The sentence appended to a failure message when words were stored.
    const QString saved = QStringLiteral(" The words transcribed so far were saved to the history.");
    struct Case {
        const char* name;
        Mode mode;
        bool speech;
        std::function<void()> fault;
        QString message; // the state's message and its notification's body
        // filesLeft is the number of spool files expected after the fault: a meeting leaves one
        // for its upload, and the other modes leave none.
        int filesLeft;
    };
    const std::vector<Case> cases {
        { "client error", Mode::voiceMemo, true,
            [this] { micClient()->fail(-1, QStringLiteral("Lost realtime transcription connection: gone")); },
            "Lost realtime transcription connection: gone." + saved, 0 },
        { "client error without speech", Mode::voiceMemo, false,
            [this] { micClient()->fail(-3, QStringLiteral("Realtime API error")); }, "Realtime API error.", 0 },
        { "microphone restart failure", Mode::voiceMemo, true,
            [this] {
                capture.sourceOpenFailure = QStringLiteral("device busy");
                service->restartMicCapture();
                ASSERT_TRUE(TestWait::until([&] { return service->state().kind != State::Kind::recording; }));
            },
            "Failed to switch microphone: device busy." + saved, 0 },
        { "microphone stream failure", Mode::voiceMemo, true, [this] { capture.failMic(QStringLiteral("Entity killed")); },
            "The microphone went away; the recording stopped." + saved, 0 },
        { "system-audio failure in Live AI", Mode::liveAI, true,
            [this] { capture.failSystem(QStringLiteral("Entity killed")); },
            "System audio capture failed: Entity killed. The recording stopped." + saved, 0 },
        { "system-audio failure in a meeting", Mode::meetingRecording, false,
            [this] { capture.failSystem(QStringLiteral("Entity killed")); },
            "System audio capture failed: Entity killed. The meeting recording stopped and what was recorded was kept.", 1 },
        { "microphone stream failure in a meeting", Mode::meetingRecording, false,
            [this] { capture.failMic(QStringLiteral("Entity killed")); },
            "The microphone went away; the meeting recording stopped and what was recorded was kept.", 1 },
        { "audio server gone in a meeting", Mode::meetingRecording, false,
            [this] { capture.failSystem(QStringLiteral("Connection terminated")); },
            "System audio capture failed: Connection terminated. The meeting recording stopped and what was recorded was kept.", 1 },
        { "spool write failure in a meeting", Mode::meetingRecording, false,
            [this] {
                // FileSizeLimit caps file size at 40000 for its scope; the two-second push of
                // 96000 bytes then cannot all be written.
                FileSizeLimit full(40000);
                mic(0.5, 48000);
            },
            "The recording file could not be written. The audio captured so far is kept.", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // states and notifications collect across cases, so they are cleared for each case.
        states.clear();
        notifications.posted.clear();
        start(c.mode);
        mic(0.5);
        // Meetings and Live AI also get a system chunk, so both of their spools or clients exist
        // when the fault strikes.
        if (c.mode != Mode::voiceMemo)
            system(0.25);
        if (c.speech)
            micClient()->completed(QStringLiteral("words so far"));
        clock.advance(2);
        // The fault comes after 2 s of recording, so no session is discarded as too short.
        c.fault();
        settle();

        const auto stored = records();
        // A meeting ends as a stop and goes on to its upload; the other modes end in an error that
        // stores the words and cancels every client.
        if (c.mode == Mode::meetingRecording) {
            // The meeting stops as Stop does and goes on to its upload (of the mix); the notifier says why.
            ASSERT_TRUE(awaitUpload());
            EXPECT_EQ(service->state(), State::transcribing());
            ASSERT_EQ(notifications.posted.size(), 1u);
            EXPECT_EQ(notifications.posted[0].title, "Meeting recording stopped");
            EXPECT_EQ(notifications.posted[0].body, c.message);
        } else {
            EXPECT_EQ(service->state(), State::error(c.message));
            EXPECT_TRUE(service->state().lasting);
            ASSERT_EQ(notifications.posted.size(), 1u);
            EXPECT_EQ(notifications.posted[0].title, "Recording stopped");
            EXPECT_EQ(notifications.posted[0].body, c.message);
            // The error must follow recording directly; an idle in between would mean the session
            // was reset before the failure was reported.
            EXPECT_TRUE(noIdleBetweenRecordingAndError());
            ASSERT_EQ(stored.size(), c.speech ? 1u : 0u);
            if (c.speech)
                EXPECT_EQ(stored[0].textContent, "words so far");
            EXPECT_TRUE(allClientsCancelled());
        }
        EXPECT_EQ(spools().size(), c.filesLeft);
        EXPECT_EQ(capture.openMicStreams() + capture.openMonitorStreams(), 0);
        EXPECT_EQ(events.wakeObservers(), 0);

        service->cancel();
        settle();
        // Cancelling the meeting's upload keeps its audio as one recording; the recordings folder
        // and the uploads are then cleared so the next meeting case counts from zero.
        if (c.mode == Mode::meetingRecording) {
            // The cancelled upload's audio is kept.
            EXPECT_TRUE(spoolFiles().isEmpty());
            EXPECT_EQ(recordings().size(), 1u);
            QDir(recordingsFolder()).removeRecursively();
            uploads.clear();
        }
        // Removes spools the meeting cases left, and the clips rows the failures stored, so each
        // case's record count starts at zero.
        for (const QString& f : spools())
            QFile::remove(spoolFolder() + QLatin1Char('/') + f);
        manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
        capture.sourceOpenFailure.clear();
        clients.made.clear();
    }
}

// When storing fails on an error, the message names the store's error and says the words went to
// the clipboard instead.
TEST_F(VoiceSession, AFailedStoreSaysTheWordsAreOnTheClipboard)
{
    // Without the clips table the store fails with the database's no-such-table error, which the
    // message quotes.
    manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DROP TABLE clips")); });
    start(Mode::voiceMemo);
    micClient()->completed(QStringLiteral("words so far"));
    micClient()->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
    settle();
    EXPECT_EQ(service->state(),
        State::error("Lost realtime transcription connection: gone. The note could not be saved to the history: no such "
                     "table: clips. Its text is on the clipboard."));
    EXPECT_EQ(pasted(), "words so far");
}

// A stopped memo keeps its audio as a recording only when the client failed or never reported its
// end. When the client stops cleanly after committing everything, the audio is removed. Either way
// the spool is gone.
TEST_F(VoiceSession, AStoppedMemoKeepsItsAudioOnlyWhenPartOfItWasNotTranscribed)
{
    using ClientEnd = RealtimeTranscriptionState;
    struct Case {
        const char* name;
        std::optional<ClientEnd> end; // none: the client never reports its end
        bool speech;
        bool kept;
    };
    const std::vector<Case> cases {
        { "everything committed", ClientEnd::stopped(), true, false },
        { "the client gave up before it was ready", ClientEnd::failed(QStringLiteral("not ready")), true, true },
        { "the client never ends", std::nullopt, true, true },
        { "nothing transcribed and the client gave up", ClientEnd::failed(QStringLiteral("not ready")), false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        // Clients made in this test do not report stopped on their own, so each case decides how
        // its client ends.
        clients.configure = [](FakeStreamingClient& client) { client.stopReportsStopped = false; };
        start(Mode::voiceMemo);
        mic(0.5, 48000); // two seconds
        if (c.speech)
            micClient()->completed(QStringLiteral("the first part"));
        clock.advance(2);
        // Stops with the paste intent; the service then waits in transcribing for the client's
        // end.
        service->stopAndTranscribe(Intent::paste);
        settle();
        ASSERT_EQ(service->state(), State::transcribing());
        if (c.end) {
            micClient()->report(*c.end);
        } else {
            // 8 s without an end makes the service give up on the client and cancel it.
            clock.advance(8);
            EXPECT_GE(micClient()->cancels, 1) << "a client still waiting is called off";
        }
        ASSERT_TRUE(TestWait::until([&] { return service->state().kind != State::Kind::transcribing; }));

        const QStringList kept = recordings();
        ASSERT_EQ(kept.size(), c.kept ? 1 : 0);
        EXPECT_TRUE(spools().isEmpty());
        // The expected sentence names the recordings folder and the kept file's name.
        const QString saved = c.kept ? QStringLiteral("The audio was saved to %1/%2.").arg(recordingsFolder(), kept[0]) : QString();
        if (c.speech) {
            EXPECT_EQ(service->state(), State::completed("the first part"));
            EXPECT_EQ(pasted(), "the first part");
        } else {
            // Without speech, the error leads with the failure and then says where the audio went.
            EXPECT_EQ(service->state(), State::error("The recording could not be transcribed. " + saved));
        }
        const auto& told = notifications.posted;
        if (c.kept) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].body, c.speech ? saved : "The recording could not be transcribed. " + saved);
        } else {
            EXPECT_TRUE(told.empty());
        }
        service->cancel();
        QDir(recordingsFolder()).removeRecursively();
    }
}

// Every failure that ends a memo with words stores them and keeps the audio. Its message joins the
// failure's own first sentence, the history sentence and the saved path, and is told once.
TEST_F(VoiceSession, AFailureThatEndsAMemoStoresTheTextAndKeepsTheAudioUnderItsName)
{
    // An error code of 0 selects a microphone failure instead of a client error. The case whose
    // error carries the extra true field is the one expected to count one credential rejection and
    // change the notification's title.
    const struct {
        const char* name;
        RealtimeTranscriptionError error; // code 0: the microphone fails instead
        QString message; // its first sentence
        int rejections;
    } cases[] = {
        { "connection lost for good", { -1, QStringLiteral("Lost realtime transcription connection: gone") },
            QStringLiteral("Lost realtime transcription connection: gone."), 0 },
        { "the service refused the device token",
            { 401, QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account."), true },
            QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account."), 1 },
        { "an API key error", { 401, QStringLiteral("Incorrect API key provided") }, QStringLiteral("Incorrect API key provided."), 0 },
        { "the microphone went away", { 0, {} }, QStringLiteral("The microphone went away; the recording stopped."), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        credentialRejections = 0;
        start(Mode::voiceMemo);
        mic(0.5, 48000);
        micClient()->completed(QStringLiteral("words so far"));
        clock.advance(2);
        if (c.error.code == 0)
            capture.failMic(QStringLiteral("Entity killed"));
        else
            micClient()->onError(c.error);
        ASSERT_TRUE(TestWait::until([&] { return service->state().kind == State::Kind::error; }));

        const QStringList kept = recordings();
        ASSERT_EQ(kept.size(), 1);
        const QString expected = c.message
            + QStringLiteral(" The words transcribed so far were saved to the history. The audio was saved to %1/%2.")
                  .arg(recordingsFolder(), kept[0]);
        EXPECT_EQ(service->state(), State::error(expected));
        ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
        EXPECT_EQ(notifications.posted[0].title, c.rejections ? "Signed out of Brinvo" : "Recording stopped");
        EXPECT_EQ(notifications.posted[0].body, expected);
        EXPECT_EQ(records().size(), 1u);
        // The transcript is not cleared by the error, so its words stay shown.
        EXPECT_EQ(service->transcript().combined(), "words so far") << "the words stay shown under the error";
        EXPECT_TRUE(spools().isEmpty());
        EXPECT_EQ(credentialRejections, c.rejections);

        service->cancel();
        QDir(recordingsFolder()).removeRecursively();
        manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
    }
}

// A failed item (code -2) does not end the session: the words shown for it stay in the text, and
// the unanswered audio the summary reports makes the recording be kept.
TEST_F(VoiceSession, AnUtteranceTheServiceCouldNotTranscribeKeepsItsWordsAndItsAudio)
{
    start(Mode::voiceMemo);
    const double startedAt = clock.monotonicNow();
    mic(0.5, 48000);
    micClient()->completed(QStringLiteral("before"));
    micClient()->partial(QStringLiteral(" seven words were shown live for it"));
    micClient()->fail(-2, QStringLiteral("bad audio"));
    settle();
    EXPECT_EQ(service->state(), State::recording());
    micClient()->completed(QStringLiteral("after"));
    // What a client reports for the failed item's audio; VoiceSessionEventOrder has the real
    // client count it.
    micClient()->deliverySummary.unansweredSpeechBytes = 144000;
    // 144000 bytes is 3 s at 24000 frames a second and two bytes a frame, matching the seconds set
    // here.
    micClient()->deliverySummary.unansweredSpeechSeconds = 3;
    micClient()->deliverySummary.firstUnansweredSpeechAt = startedAt + 1;
    micClient()->deliverySummary.failedItems = 1; // its words were shown: no stretch went without words
    clock.advance(1);
    stop();
    // The partial shown for the failed item stays between the two completed sentences.
    EXPECT_EQ(service->state(), State::completed("before seven words were shown live for it after"));
    EXPECT_EQ(pasted(), "before seven words were shown live for it after");
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1);
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].title, "Part of the recording was not transcribed");
    EXPECT_EQ(notifications.posted[0].body, QStringLiteral("The audio was saved to %1/%2.").arg(recordingsFolder(), kept[0]));
}

// On a microphone switch, the old client's held audio, sent and unsent, goes first to the new
// client. The words shown for it stay until the new client answers.
TEST_F(VoiceSession, AMicrophoneSwitchHandsTheUnansweredAudioToTheNewClient)
{
    start(Mode::voiceMemo);
    auto before = micClient();
    before->partial(QStringLiteral("send the report"));
    // 4800 bytes already taken by a socket and 960 not yet sent; both are handed over, 5760 bytes
    // in all.
    const QByteArray taken(4800, '\x01'), unsent(960, '\x02');
    before->heldAudio = { taken, unsent };
    before->deliverySummary.handedOverBytes = taken.size() + unsent.size();
    before->deliverySummary.handedOverSentBytes = taken.size(); // a socket had taken it
    before->deliverySummary.shownTextHandedOver = true; // the words shown for it wait for its answer
    clock.advance(1);
    service->restartMicCapture();
    ASSERT_NE(micClient(), before);
    // The new client receives the held chunks in order, the part already taken first.
    EXPECT_EQ(micClient()->audio(), taken + unsent);
    EXPECT_EQ(service->transcript().combined(), QStringLiteral("send the report")) << "shown until the new answer";
    // The new client's partial for the same audio replaces the words kept from the old one rather
    // than adding to them.
    micClient()->partial(QStringLiteral("send the report"));
    EXPECT_EQ(service->transcript().combined(), QStringLiteral("send the report"))
        << "the new client's answer replaces the words streamed for it";
    micClient()->completed(QStringLiteral("send the report to Anna"));
    clock.advance(1);
    stop();
    EXPECT_EQ(service->state(), State::completed(QStringLiteral("send the report to Anna")));
    // Everything handed over was answered, so no audio is kept.
    EXPECT_TRUE(recordings().isEmpty());
}

// An outage whose unanswered audio goes out again on the next socket: the words shown stay on the
// panel until the new answer replaces them, and a quit before it came stores them.
TEST_F(VoiceSession, WordsShownStayThroughAnOutageUntilTheNewAnswerReplacesThem)
{
    for (const bool quits : { false, true }) {
        SCOPED_TRACE(quits ? "quit during the outage" : "the new answer comes");
        notifications.posted.clear();
        start(Mode::voiceMemo);
        mic(0.5, 24000 * 2);
        micClient()->completed(QStringLiteral("Alpha."));
        clock.advance(1);
        micClient()->partial(QStringLiteral("bravo"));
        micClient()->partial(QStringLiteral(" charlie"));
        // Three reconnect attempts 20 s apart, each flagged to resend; through all of them the
        // shown words stay unchanged.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            micClient()->report(RealtimeTranscriptionState::reconnecting(attempt, true));
            clock.advance(20);
            settle();
            EXPECT_EQ(service->transcript().combined(), QStringLiteral("Alpha. bravo charlie")) << "attempt " << attempt;
        }
        if (quits) {
            // 48000 bytes, one second at 24000 frames a second, still unanswered when the quit
            // comes.
            micClient()->deliverySummary.unansweredSpeechBytes = 48000;
            micClient()->deliverySummary.unansweredSpeechSeconds = 1;
            bool done = false;
            service->finishForQuit([&] { done = true; });
            // Advancing by quitWaitBound ends the quit's wait for the client; it then stores the
            // shown words and keeps the unanswered audio.
            clock.advance(Service::quitWaitBound);
            ASSERT_TRUE(TestWait::until([&] { return done; }));
            ASSERT_EQ(records().size(), 1u);
            EXPECT_EQ(records()[0].textContent, QStringLiteral("Alpha. bravo charlie"));
            const QStringList kept = recordings();
            ASSERT_EQ(kept.size(), 1u) << "the unanswered audio is kept";
            ASSERT_EQ(notifications.posted.size(), 1u);
            EXPECT_TRUE(notifications.posted[0].body.contains(recordingsFolder() + QLatin1Char('/') + kept[0]))
                << notifications.posted[0].body.toStdString();
            continue;
        }
        micClient()->report(RealtimeTranscriptionState::ready());
        // The new socket's answer for the resent audio replaces the shown words instead of
        // repeating them.
        micClient()->partial(QStringLiteral("bravo charlie"));
        EXPECT_EQ(service->transcript().combined(), QStringLiteral("Alpha. bravo charlie")) << "shown once";
        micClient()->partial(QStringLiteral(" delta"));
        micClient()->completed(QStringLiteral("Bravo, charlie, delta."));
        stop();
        EXPECT_EQ(service->state(), State::completed(QStringLiteral("Alpha. Bravo, charlie, delta.")));
        service->cancel();
        manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
    }
}

// restartLiveClients replaces both Live AI clients. Each new one is started once and first sends
// what its predecessor held, the microphone's two chunks in order, and new audio follows after
// that.
TEST_F(VoiceSession, TheClientStartedOnANetworkReturnSendsWhatTheOldOneHeldFirst)
{
    start(Mode::liveAI);
    const QByteArray micHeld(9600, '\x01'), systemHeld(4800, '\x02');
    micClient()->heldAudio = { micHeld.left(4800), micHeld.mid(4800) };
    systemClient()->heldAudio = { systemHeld };
    const auto oldMic = micClient(), oldSystem = systemClient();
    service->restartLiveClients();
    ASSERT_NE(micClient(), oldMic);
    ASSERT_NE(systemClient(), oldSystem);
    EXPECT_EQ(micClient()->audio(), micHeld);
    EXPECT_EQ(systemClient()->audio(), systemHeld);
    EXPECT_EQ(micClient()->starts, 1);
    mic(0.5);
    EXPECT_EQ(micClient()->audio().left(micHeld.size()), micHeld);
    // 9600 held bytes plus the 960-byte new chunk of 480 frames.
    EXPECT_EQ(micClient()->audio().size(), micHeld.size() + 960);
    // The new chunk went only to the new client.
    EXPECT_TRUE(oldMic->audio().isEmpty());
}

TEST_F(VoiceSession, WordsShownBeforeAReconnectStayOnceAndTheNewSocketsWordsFollow)
{
    // Without a resend the old socket's words stay as a line; with one, the new answer replaces them.
    for (const bool resends : { false, true }) {
        SCOPED_TRACE(resends ? "the unanswered audio goes out again" : "nothing to send again");
        start(Mode::voiceMemo);
        micClient()->partial(QStringLiteral("foxtrot one foxtrot"));
        micClient()->report(RealtimeTranscriptionState::reconnecting(1, resends));
        settle();
        micClient()->report(RealtimeTranscriptionState::ready());
        // With a resend the new socket answers again from the start of the resent audio; without
        // one it continues after the old words.
        micClient()->partial(resends ? QStringLiteral("foxtrot one") : QStringLiteral(" foxtrot two"));
        micClient()->completed(resends ? QStringLiteral("foxtrot one foxtrot two three") : QStringLiteral("foxtrot two three"));
        clock.advance(1);
        stop();
        // Without a resend the old partial stays as its own text ahead of the new one; with a
        // resend the full answer replaces it.
        const QString expected = resends ? "foxtrot one foxtrot two three" : "foxtrot one foxtrot foxtrot two three";
        EXPECT_EQ(service->state(), State::completed(expected));
        EXPECT_EQ(pasted(), expected);
        service->cancel();
    }
}

// A connection refused for the server's certificate in the middle of a memo is told when the memo
// ends, even when the next one answered everything.
TEST_F(VoiceSession, ARefusedCertificateDuringAMemoIsToldInItsNotice)
{
    // A reconnect flagged with a refused certificate is remembered for the memo and reported at
    // its end, after the paste, even though the following connection committed every word.
    start(Mode::voiceMemo);
    micClient()->partial(QStringLiteral("foxtrot one"));
    // The third argument marks the refused certificate.
    micClient()->report(RealtimeTranscriptionState::reconnecting(1, false, true));
    settle();
    micClient()->report(RealtimeTranscriptionState::ready());
    micClient()->completed(QStringLiteral("foxtrot two"));
    clock.advance(1);
    // Notifications from before the stop are cleared, so the first one after it must be the
    // certificate notice.
    notifications.posted.clear();
    stop();
    EXPECT_EQ(pasted(), QStringLiteral("foxtrot one foxtrot two"));
    ASSERT_TRUE(TestWait::until([&] { return !notifications.posted.empty(); }));
    EXPECT_EQ(notifications.posted[0].title.toStdString(), MemoLanding::certificateRefusedTitle);
    EXPECT_EQ(notifications.posted[0].body.toStdString(), MemoLanding::certificateRefusedSentence);
}
