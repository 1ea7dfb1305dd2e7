#pragma once

#include "Services/AI/ChatMessage.h"
#include "Services/AI/OpenAIError.h"
#include "Services/Http/ServiceSession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <optional>
#include <vector>

class OpenAIClient;
enum class AIUsageCategory;

// What a streamed chat answer is asked with.
struct ChatStreamParameters {
    QString model;
    std::vector<ChatMessage> messages;
    std::optional<QByteArray> imageData; // the first image (a JPEG screenshot)
    QList<QByteArray> additionalImages;
    QString imageDetail = QStringLiteral("auto");
    std::optional<int> maxTokens;
    std::optional<QString> reasoningEffort;

    // The request body: the messages, with the images as parts of the last user message (or of a
    // new user message when there is none), "stream" with usage included, and the optional limits.
    QJsonObject requestBody() const;
};

// A chat answer arriving fragment by fragment. Signals are emitted on the main thread; exactly one
// of finished() or failed() ends the stream, and nothing follows it. cancel() or destroying the
// stream aborts the transfer: nothing more is emitted and usage not yet reported is not booked.
class ChatCompletionStream : public QObject {
    Q_OBJECT
public:
    // Starts the request at once; a signed-out user gets failed() with "not signed in" after the
    // caller had the chance to connect.
    static std::unique_ptr<ChatCompletionStream> start(OpenAIClient& client, ServiceSession& session,
        ChatStreamParameters parameters, AIUsageCategory category);
    ~ChatCompletionStream() override;

    void cancel();
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void fragment(const QString& text);
    void finished();
    void failed(const OpenAIFailure& failure);

private:
    ChatCompletionStream(OpenAIClient& client, ServiceSession& session, ChatStreamParameters parameters,
        AIUsageCategory category);
    void begin();
    void onHead(const ServiceResponseHead& head);
    void onChunk(const QByteArray& chunk);
    void onComplete(const ServiceResult& result);
    void handleLine(const QByteArray& line);
    void finish(std::optional<OpenAIFailure> failure);

    struct Private;
    std::unique_ptr<Private> d;
    bool m_finished = false;
};
