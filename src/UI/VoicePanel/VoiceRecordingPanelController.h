#pragma once

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

// The floating recording panel: the one way shortcuts, the status menu and the meeting prompt
// start, show, hide and stop recordings.
class VoiceRecordingPanelController : public QObject {
    Q_OBJECT
public:
    using FinalizeIntent = VoiceTranscriptionService::FinalizeIntent;

    static VoiceRecordingPanelController& shared();

    // Builds the hidden panel and becomes the coordinator's state callback.
    void setup();

    // No mode means the saved capture mode.
    void startRecording(std::optional<Settings::CaptureMode> mode, FinalizeIntent intent);
    void show();
    void hideKeepingRecording();
    void stopRecording();
    // Only while a voice memo records: stops and pastes into the application in front now.
    void stopAndPasteHere();
    bool isPanelVisible() const;

    FinalizeIntent pendingFinalizeIntent() const { return m_pendingFinalizeIntent; }
    QWidget* window() const { return m_window; }

private:
    void coordinatorStateChanged(const VoiceTranscriptionService::State& state);
    void hidePanel();
    void captureFrontmostApp();

    QPointer<QWidget> m_window;
    QLabel* m_status = nullptr;
    FinalizeIntent m_pendingFinalizeIntent = FinalizeIntent::paste;
};
