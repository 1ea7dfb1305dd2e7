#pragma once

#include "Foundation/Result.h"
#include "Services/AI/TranscriptionReplies.h"
#include "Services/Http/ServiceSession.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Utilities/Settings.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class Clock;
class ClipStore;
class OpenAIClient;
class PasteService;
class ServerModelConfig;
class SystemEvents;
class WavFileWriter;

// The one owner of a recording session: permissions and sign-in, capture through the recorder
// (what it reports: SessionCaptureEvents), WAV spools (SessionSpools), one realtime client per
// streamed source (SessionTranscriptionClients) and the live transcript; at the end the session's
// memo lands (MemoLanding: stored, pasted, its audio kept and told), a voice memo's words maybe
// cleaned up first (MemoCleanUp), or its meeting goes to the MeetingPipeline. Confined to the main
// thread, except the audio router (SessionAudioRouter), which runs on the recorder's writer queue.
class VoiceTranscriptionService : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, recording, transcribing, completed, error };
        Kind kind = Kind::idle;
        QString text; // the final text of `completed`, the message of `error`
        // An error that ends a recording which ran: it says what became of the recording's words
        // and audio, was told once in a notification too, and stays on the panel until the user
        // moves on. A refused start and "No speech detected." are not lasting.
        bool lasting = false;

        static State idle() { return {}; }
        static State recording() { return { Kind::recording, {} }; }
        static State transcribing() { return { Kind::transcribing, {} }; }
        static State completed(const QString& text) { return { Kind::completed, text }; }
        static State error(const QString& message) { return { Kind::error, message }; }
        static State lastingError(const QString& message) { return { Kind::error, message, true }; }
        // The same case with the same text; lasting is how an error is shown, not which it is.
        bool operator==(const State& other) const { return kind == other.kind && text == other.text; }
    };

    // What the stop does with the final text.
    enum class FinalizeIntent { paste, skipPaste };

    // What a mid-recording mode switch starts and stops.
    struct ModeTransitionPlan {
        bool startMicStreaming = false;
        bool stopMicStreaming = false;
        bool startSystemStreaming = false;
        bool stopSystemStreaming = false;
        bool startSystemCapture = false;
        bool stopSystemCapture = false;
        bool operator==(const ModeTransitionPlan&) const = default;
    };

    using CaptureMode = Settings::CaptureMode;
    using ClientSource = RealtimeTranscriptionSource;
    using ClientState = RealtimeTranscriptionState;
    using LiveTranscript = ::LiveTranscript;

    // Makes an unstarted realtime client for a source, with the session's model and group id.
    using ClientFactory = std::function<std::shared_ptr<RealtimeAudioStreamingClient>(
        ClientSource source, const QString& model, const QString& groupId)>;

    // What the coordinator asks of the AI relay.
    struct Relay {
        // The clean-up of a finished voice memo; the completion runs on the main thread with the
        // polished text or the error's user-facing description.
        std::function<void(const QString& text, std::function<void(const Result<QString, QString>&)> completion)> polish;
        std::function<void(const QString& model, double seconds)> recordTranscriptionCost;
        // The transcription model the service assigns, read when a client is made or a cost recorded.
        std::function<QString()> transcriptionModel;
        // The speaker-labelled transcript of a finished meeting; the completion runs on the main
        // thread with the transcript or the error's user-facing description. The task cancels the
        // upload, which then completes with the cancellation.
        using DiarizeCompletion = std::function<void(const Result<DiarizedTranscription, QString>&)>;
        std::function<ServiceTaskRef(const QString& path, const QString& contentType, double seconds,
            DiarizeCompletion completion)> diarize;
        // A pending-notes check now and one after each delay (seconds).
        std::function<void(const std::vector<double>& delays)> checkNotesSoon;
    };
    static Relay relay(OpenAIClient& client, ServerModelConfig& models);
    // The relay over the shared client and model config.
    static Relay sharedRelay();

    // Hands a long Live AI transcript on for a summary with the given prompt prefix.
    using SummaryHandOff = std::function<void(const QString& transcript, const QString& promptPrefix)>;

    struct Dependencies {
        AudioCapture* capture = nullptr;       // the recorder's backend; the desktop's when null
        ClientFactory makeClient;              // RealtimeTranscriptionClient when empty
        Clock* clock = nullptr;                // Clock::shared() when null
        Relay relay;                           // OpenAIClient::shared() when empty
        SystemEvents* systemEvents = nullptr;  // SystemEvents::shared() when null
        SummaryHandOff summarise;              // no summary when empty
        QString spoolFolder;                   // AppPaths::spoolFolder() when empty
        QString recordingsFolder;              // preservedRecordingsURL() when empty
        // The service refused the device token: signs out without telling (the session's ending
        // tells); true when a sign-in was dropped. VeskelAccount::shared().dropRejectedCredential()
        // when empty.
        std::function<bool()> credentialRejected;
    };

    explicit VoiceTranscriptionService(Dependencies dependencies);
    ~VoiceTranscriptionService() override;

    static VoiceTranscriptionService& shared();

    const State& state() const { return m_state; }
    // The mode of the current or last session.
    CaptureMode captureMode() const { return m_captureMode; }
    // Start of the current recording in seconds since 1970.
    std::optional<double> recordingStartedAt() const { return m_recordingStartedAt; }
    bool hasCapturedMicAudio() const;
    // Seconds since the recorder started, 0 when it is not recording.
    double recordingDuration() const;
    VoiceTranscriptionRecorder& recorder();
    const LiveTranscript& transcript() const;

    // Set once at launch; without a store no transcript is kept, without a paste service nothing
    // is pasted.
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }
    PasteService* pasteService() const { return m_pasteService.get(); }
    void setPasteService(std::shared_ptr<PasteService> service) { m_pasteService = std::move(service); }
    // Where a long Live AI transcript goes for a summary (the AI assist window); none by default.
    void setSummaryHandOff(SummaryHandOff handOff);

    // Acts only when idle; ends in recording or error (the microphone question may come first).
    void startRecording(CaptureMode mode);
    // Acts only while recording.
    void stopAndTranscribe(FinalizeIntent intent);
    // Abandons the session in any state and returns to idle.
    void cancel();
    // Moves a running recording to another mode; true when it now runs in that mode.
    bool trySetMode(CaptureMode mode);
    // Re-opens microphone capture on the recorder's selected input device.
    void restartMicCapture();
    // Replaces the live clients of a streaming recording (after a wake or a network return).
    void restartLiveClients();
    // True while a stopped voice memo waits for its clean-up; its raw text is stored already.
    bool isCleaningUp() const;
    // During the clean-up: pastes the raw text now and drops the clean-up.
    void pasteRawTranscript();
    // While a stopped voice memo waits for its last words: leaves it to finish (stored and pasted
    // before any later paste) and returns to idle; false, doing nothing, in any other state.
    bool finishInBackground();
    // Before the program quits: ends a session without losing what it holds (a streamed transcript
    // is stored without pasting, a meeting's spools stay for the launch recovery), then calls done,
    // at most quitWaitBound seconds later.
    void finishForQuit(std::function<void()> done);
    static constexpr double quitWaitBound = 2.5;

    static ModeTransitionPlan transitionPlan(CaptureMode from, CaptureMode to);
    static FinalizeIntent effectiveFinalizeIntent(FinalizeIntent intent, bool capturedSystemAudio);
    static bool shouldRewriteBeforePaste(CaptureMode mode, bool rewriteEnabled, bool aiEnabled);
    // The data folder's "Recordings" folder, created (0700) when missing; throws
    // PreservedRecordings::Error.
    static QString preservedRecordingsURL();

    // Callbacks, all on the main thread.
    std::function<void(const State&)> onStateChange;
    std::function<void(const LiveTranscript&)> onTranscriptUpdate;
    std::function<void(ClientSource, const ClientState&)> onClientStateChange;
    std::function<void()> onMicAudioStart;
    // The audio server paused the microphone of the recording (nothing is recorded meanwhile), or
    // let it go on.
    std::function<void(bool paused)> onMicPaused;
    // A stretch of the recording the microphone's audio did not reach the program in, as the
    // sentence that names it; told as soon as it is known.
    std::function<void(const QString& sentence)> onMicGap;
    // Levels are measured only while something shows them (off until then).
    std::function<void(float)> audioLevelCallback;
    std::function<void(float)> systemAudioLevelCallback;
    void setLevelsWanted(bool wanted);

private:
    friend struct VoiceTranscriptionServiceProbe; // tests
    struct Session;

    void setState(const State& state);
    void reportTranscript();
    void requestMicrophoneThenStart(CaptureMode mode);
    void startOnceSignInIsRead(CaptureMode mode);
    void clearSystemAudioBookkeeping();
    void resetSessionBookkeeping();
    void discardJournal();

    // Clients
    // Starts a new client for source that first sends what the old one still held; the old one's
    // streamed line ends and its held answers become lines.
    void replaceClient(ClientSource source);
    // The stop's clients: each is told to stop and kept, with its callbacks, until it reports its
    // end or the close bound passes; then the session finalizes.
    void beginClosingClients();
    void clientStateChanged(ClientSource source, quint64 generation, const ClientState& state);
    void accumulateSystemAudioDuration();
    double finishSystemAudioDuration();
    void recordTranscriptionCost(double systemSeconds);

    // Live transcript
    void appendPartial(const QString& delta, ClientSource source);
    void completeTranscript(const QString& text, ClientSource source);
    void finalizePartial(ClientSource source);
    // The line a client was streaming is over: its words stay as a line, or, when its audio goes
    // out again, the new answer replaces them.
    void endStreamedLine(ClientSource source, bool audioSentAgain);
    double currentTranscriptTimestamp() const;
    void replaceTranscript(const QString& text);

    // Restarts and faults
    void restartLiveClientsIfRecording();
    void sessionFault(const QString& message);

    // Finalizing: the session's memo lands.
    void finalize();
    // The words are in the history by now (stored as the memo landed, or as its clean-up's text):
    // pastes them once the memos still finishing from before have landed.
    void insertAndPaste(const QString& text);
    void storeStreamedTranscript();
    // At the stop of a meeting switched to a voice memo: the memo part finishes as a memo of its own.
    void handOffMemoPart();
    void keepMeetingSpoolsForRecovery();
    // Ends the clients and observers of a meeting (its streamed part stored) and hands over its spools.
    std::pair<std::shared_ptr<WavFileWriter>, std::shared_ptr<WavFileWriter>> takeMeetingSpools();
    void triggerAutoSummariseIfNeeded(const QString& text);
    void completeFinalize(const QString& text);
    // Ends the session on a failure: its words and audio land, and the error lasts.
    void abortPreservingTranscript(const QString& message, bool signedOut = false);
    void handleClientError(ClientSource source, const RealtimeTranscriptionError& error);

    // Meeting recordings
    void finalizeDiarizedRecording();

    State m_state;
    CaptureMode m_captureMode = CaptureMode::voiceMemo;
    std::optional<double> m_recordingStartedAt;
    ClipStore* m_clipStore = nullptr;
    std::shared_ptr<PasteService> m_pasteService;
    std::unique_ptr<Session> m;
};
