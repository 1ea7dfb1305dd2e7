#pragma once

#include "FakeAudioCapture.h"
#include "FakeStreamingClient.h"
#include "FakeSystemEvents.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "ScopedSettings.h"
#include "ScriptedTask.h"

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// A real coordinator on fake capture, realtime clients and system events and a manual clock, over
// fresh in-memory settings (signed in, the clean-up off: a stop completes without the relay), and
// a set-up panel controller over them; every permission granted. The relay's clean-up goes to
// polish; by default it gives the text back as it is. A meeting's upload waits until cancelled.
class VoicePanelFixture : public ::testing::Test {
protected:
    using Polish = std::function<void(const QString&, std::function<void(const Result<QString, QString>&)>)>;

    explicit VoicePanelFixture(Polish polish = [](const QString& text, auto done) {
        done(Result<QString, QString>::success(text));
    })
    {
        scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
        scoped.settings.setVoiceMemoAIRewriteEnabled(false);
        VoiceTranscriptionService::Dependencies d;
        d.capture = &capture;
        d.makeClient = clients.factory();
        d.clock = &clock;
        d.systemEvents = &events;
        d.spoolFolder = spool.path();
        d.recordingsFolder = recordings.path();
        d.relay.diarize = [](const QString&, const QString&, double, VoiceTranscriptionService::Relay::DiarizeCompletion done) {
            return std::make_shared<ScriptedTask>(std::move(done));
        };
        d.relay.polish = std::move(polish);
        d.relay.recordTranscriptionCost = [](const QString&, double) {};
        d.relay.transcriptionModel = [] { return QStringLiteral("test-model"); };
        service = std::make_unique<VoiceTranscriptionService>(std::move(d));
        panel = std::make_unique<VoiceRecordingPanelController>(*service, clock);
        panel->setup();
    }
    ~VoicePanelFixture() override
    {
        if (service->state().kind == VoiceTranscriptionService::State::Kind::recording)
            service->cancel();
        panel.reset();
        service.reset();
    }

    // Runs what was posted to the main thread (the panel re-posts every service state).
    static void drain()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    ScopedSettings scoped;
    ManualClock clock;
    FakeAudioCapture capture;
    FakeSystemEvents events;
    FakePermissions permissions;
    FakeClientFactory clients;
    QTemporaryDir spool;
    QTemporaryDir recordings;
    std::unique_ptr<VoiceTranscriptionService> service;
    std::unique_ptr<VoiceRecordingPanelController> panel;
};
