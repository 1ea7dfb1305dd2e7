#pragma once

#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QByteArray>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

// A desktop test of the real program and the fake service (its realtime side included): the test
// signs the program in (DesktopProgram::signIn and its kin, into shortcut) and starts it with
// launch(). The keyring is the test process's one; a program still running at the end is killed.
class SignedInDesktop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(DesktopProgram::startKeyring()) << "no keyring started"; }

    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    }

    // Starts the program signed in as shortcut tells and waits until its voice shortcut records.
    void launch()
    {
        ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
        ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    }

    // What the program printed so far.
    std::string output() { return (log += app.readAll()).toStdString(); }
    void pressVoiceShortcut() { DesktopProgram::pressVoiceShortcut(shortcut); }
    // Starts a memo with the voice shortcut, to be answered with transcript, and speaks half a
    // second into the microphone; false when no recording started or the speech was not played.
    bool dictate(const QString& transcript, TestMicrophone& microphone)
    {
        realtime.setCommitTranscript(transcript);
        const int before = fake.requestCount("POST", "/v1/realtime/client_secrets");
        pressVoiceShortcut();
        return TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > before; }, 20000)
            && microphone.play(Timecode::blocks(0, 50)) && microphone.waitUntilPlayed(30000);
    }

    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    DesktopProgram::VoiceShortcut shortcut;
    QProcess app;
    QByteArray log;
};
