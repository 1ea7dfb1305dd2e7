/*
 * Adapts an AI relay client and the server model config into the service's Relay of callbacks,
 * turning each client failure into its user-facing description. sharedRelay wraps the shared
 * instances so that they are built only when a callback first runs. The adapters capture the
 * client and the config by reference, so both must outlive any Relay made from them.
 */
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include "Foundation/MainThread.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/Veskel/ServerModelConfig.h"

// The coordinator's relay: over an AI relay client, or the shared one.

VoiceTranscriptionService::Relay VoiceTranscriptionService::relay(OpenAIClient& client, ServerModelConfig& models)
{
    Relay relay;
    // The polished text passes through unchanged, and an OpenAIFailure becomes its description(),
    // so the service only ever sees strings. The completion is called from inside the client's
    // callback, with no thread hop here.
    relay.polish = [&client](const QString& text, std::function<void(const Result<QString, QString>&)> completion) {
        client.polishTranscript(text, [completion = std::move(completion)](const Result<QString, OpenAIFailure>& result) {
            if (result.ok())
                completion(Result<QString, QString>::success(result.value()));
            else
                completion(Result<QString, QString>::failure(result.error().description()));
        });
    };
    relay.recordTranscriptionCost = [&client](const QString& model, double seconds) {
        client.recordTranscriptionCost(model, seconds);
    };
    // Reads the config on every call rather than once, so a model change is picked up by the next
    // client made or cost recorded.
    relay.transcriptionModel = [&models] { return models.model(ServerModelConfig::Role::transcription); };
    relay.diarize = [&client](const QString& path, const QString& contentType, double seconds, Relay::DiarizeCompletion completion) {
        return client.diarizeAudioSmart(path, contentType, seconds,
            [completion = std::move(completion)](const Result<DiarizedTranscription, OpenAIFailure>& result) {
                using R = Result<DiarizedTranscription, QString>;
                // The result is converted before the post, so the queued lambda holds only the
                // plain Result. Posting to the main thread is what keeps diarize's promise of a
                // main-thread completion.
                R outcome = result.ok() ? R::success(result.value()) : R::failure(result.error().description());
                MainThread::post([completion, outcome] { completion(outcome); });
            });
    };
    relay.checkNotesSoon = [](const std::vector<double>& delays) { PendingNotesFetcher::shared().checkSoon(delays); };
    return relay;
}

// Both reached at the first use: a service that never talks to the relay makes neither (the model
// config follows every account change).
VoiceTranscriptionService::Relay VoiceTranscriptionService::sharedRelay()
{
    using Relay = VoiceTranscriptionService::Relay;
    // A function-local static is built once, on the first call, and C++ guarantees that this
    // initialisation is thread-safe. Every lambda below shares it by copying this captureless
    // accessor.
    const auto shared = []() -> const Relay& {
        static const Relay relay = VoiceTranscriptionService::relay(OpenAIClient::shared(), ServerModelConfig::shared());
        return relay;
    };
    Relay lazy;
    lazy.polish = [shared](const QString& text, std::function<void(const Result<QString, QString>&)> completion) {
        shared().polish(text, std::move(completion));
    };
    lazy.recordTranscriptionCost = [shared](const QString& model, double seconds) {
        shared().recordTranscriptionCost(model, seconds);
    };
    lazy.transcriptionModel = [shared] { return shared().transcriptionModel(); };
    lazy.diarize = [shared](const QString& path, const QString& contentType, double seconds, Relay::DiarizeCompletion completion) {
        return shared().diarize(path, contentType, seconds, std::move(completion));
    };
    lazy.checkNotesSoon = [shared](const std::vector<double>& delays) { shared().checkNotesSoon(delays); };
    return lazy;
}
