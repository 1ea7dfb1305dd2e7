#pragma once

#include "Utilities/Settings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ClipStore;
class PasteService;

// The one owner of a recording session. Used on the main thread.
class VoiceTranscriptionService : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, recording, transcribing, completed, error };
        Kind kind = Kind::idle;
        QString text; // the final text of `completed`, the message of `error`

        static State idle() { return {}; }
        static State recording() { return { Kind::recording, {} }; }
        static State transcribing() { return { Kind::transcribing, {} }; }
        static State completed(const QString& text) { return { Kind::completed, text }; }
        static State error(const QString& message) { return { Kind::error, message }; }
        bool operator==(const State&) const = default;
    };

    // What the stop does with the final text.
    enum class FinalizeIntent { paste, skipPaste };

    static VoiceTranscriptionService& shared();

    const State& state() const { return m_state; }
    // The mode of the current or last session.
    Settings::CaptureMode captureMode() const { return m_captureMode; }

    // Set once at launch; without a store no transcript is kept.
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }
    PasteService* pasteService() const { return m_pasteService.get(); }
    void setPasteService(std::shared_ptr<PasteService> service) { m_pasteService = std::move(service); }

    // Acts only when idle.
    void startRecording(Settings::CaptureMode mode);
    void stopAndTranscribe(FinalizeIntent intent);
    // Abandons the session in any state and returns to idle.
    void cancel();

    // Called on every state change, on the main thread.
    std::function<void(const State&)> onStateChange;

private:
    void setState(const State& state);

    State m_state;
    Settings::CaptureMode m_captureMode = Settings::CaptureMode::voiceMemo;
    ClipStore* m_clipStore = nullptr;
    std::shared_ptr<PasteService> m_pasteService;
};
