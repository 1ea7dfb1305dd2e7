/*
 * Streams a chat answer from the relay's chat-completions endpoint and turns the event stream into
 * signals. start() builds the stream and calls begin(), which sends one POST. That request's head,
 * chunks and completion come back on the main thread through callbacks guarded by a QPointer, so a
 * destroyed stream ignores them. onHead records the status; onChunk either collects a bounded
 * error body or splits the bytes into lines through LineSplitter and hands each line to
 * handleLine; onComplete parses the last unterminated line. Every ending goes through finish(),
 * which sets m_finished so that at most one of finished() or failed() is emitted and later
 * callbacks return early.
 */
#include "Services/AI/ChatCompletionStream.h"

#include "Foundation/MainThread.h"
#include "Services/AI/EventStreamParser.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace {
// Only the first 4096 bytes of a non-2xx body are kept; once that many have arrived the stream
// fails without waiting for the rest.
constexpr qsizetype kErrorBodyLimit = 4096;
// Every event of a long answer, with its framing, is well under this.
constexpr qint64 kStreamReplyLimit = qint64(32) << 20;
}

// Each message becomes a role/content pair in order; imageData goes first and additionalImages
// follow, each base64 encoded into a JPEG data URL with imageDetail. With a system and a user
// message and one image, the user message's content turns from a string into an array: a text part
// with the former text, then one image_url part.
QJsonObject ChatStreamParameters::requestBody() const
{
    QJsonArray list;
    for (const auto& m : messages)
        list.append(QJsonObject { { QStringLiteral("role"), m.role }, { QStringLiteral("content"), m.content } });

    QList<QByteArray> images;
    if (imageData)
        images.append(*imageData);
    images.append(additionalImages);
    if (!images.isEmpty()) {
        QJsonArray imageParts;
        for (const auto& image : images) {
            imageParts.append(QJsonObject {
                { QStringLiteral("type"), QStringLiteral("image_url") },
                { QStringLiteral("image_url"),
                    QJsonObject {
                        { QStringLiteral("url"), QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(image.toBase64()) },
                        { QStringLiteral("detail"), imageDetail } } } });
        }
        // Searches from the end so the images join the latest user message; lastUser stays -1
        // when, for example, there is only a system message.
        qsizetype lastUser = -1;
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            if (list.at(i).toObject().value(QStringLiteral("role")).toString() == QLatin1String("user")) {
                lastUser = i;
                break;
            }
        }
        if (lastUser >= 0) {
            QJsonObject message = list.at(lastUser).toObject();
            QJsonArray parts { QJsonObject {
                { QStringLiteral("type"), QStringLiteral("text") },
                { QStringLiteral("text"), message.value(QStringLiteral("content")).toString() } } };
            for (const auto& part : imageParts)
                parts.append(part);
            message.insert(QStringLiteral("content"), parts);
            list.replace(lastUser, message);
        } else {
            // Without a user message the images alone form a new user message, appended last and
            // with no text part.
            list.append(QJsonObject { { QStringLiteral("role"), QStringLiteral("user") }, { QStringLiteral("content"), imageParts } });
        }
    }

    // include_usage asks for a final usage event, which handleLine books through the client.
    QJsonObject body {
        { QStringLiteral("model"), model },
        { QStringLiteral("messages"), list },
        { QStringLiteral("stream"), true },
        { QStringLiteral("stream_options"), QJsonObject { { QStringLiteral("include_usage"), true } } },
    };
    // maxTokens is sent as max_completion_tokens; an empty reasoningEffort is left out just like
    // an absent one.
    if (maxTokens)
        body.insert(QStringLiteral("max_completion_tokens"), *maxTokens);
    if (reasoningEffort && !reasoningEffort->isEmpty())
        body.insert(QStringLiteral("reasoning_effort"), *reasoningEffort);
    return body;
}

// State of one transfer: the sent request's task, the line splitter that carries partial lines
// across chunks, and the status and error body gathered after the head reports a non-success
// status.
struct ChatCompletionStream::Private {
    OpenAIClient& client;
    ServiceSession& session;
    ChatStreamParameters parameters;
    AIUsageCategory category;
    ServiceTaskRef task;
    LineSplitter lines;
    int status = 0;
    bool errorReply = false;
    QByteArray errorBody;
};

std::unique_ptr<ChatCompletionStream> ChatCompletionStream::start(OpenAIClient& client, ServiceSession& session,
    ChatStreamParameters parameters, AIUsageCategory category)
{
    std::unique_ptr<ChatCompletionStream> stream(new ChatCompletionStream(client, session, std::move(parameters), category));
    stream->begin();
    return stream;
}

ChatCompletionStream::ChatCompletionStream(OpenAIClient& client, ServiceSession& session,
    ChatStreamParameters parameters, AIUsageCategory category)
    : d(new Private { client, session, std::move(parameters), category, {}, {}, 0, false, {} })
{
}

// Sets m_finished before cancelling so that nothing a cancellation reports back can emit a signal;
// the QPointer captures also drop callbacks that arrive after destruction.
ChatCompletionStream::~ChatCompletionStream()
{
    m_finished = true;
    if (d->task)
        d->task->cancel();
}

// Returns early when the stream has already ended; a cancellation itself emits no signal.
void ChatCompletionStream::cancel()
{
    if (m_finished)
        return;
    m_finished = true;
    if (d->task)
        d->task->cancel();
}

void ChatCompletionStream::begin()
{
    QPointer<ChatCompletionStream> self = this;
    const Settings& settings = Settings::shared();
    // With AI disabled no request is sent; the failure is posted instead of emitted, so it arrives
    // after start() has returned.
    if (!settings.isAIEnabled()) {
        MainThread::post([self] {
            if (self)
                self->finish(OpenAIFailure(OpenAIError::apiKeyMissing()));
        });
        return;
    }

    ServiceRequest request;
    request.method = "POST";
    request.url = ServiceURL::appendingPath(OpenAIClient::baseURL(), QStringLiteral("/chat/completions"));
    // The request asks for an event stream, carries a 60 s time-out and the 32 MiB reply limit,
    // and has its head and chunks delivered on the main thread as they arrive.
    request.setHeader("Accept", "text/event-stream");
    request.setJsonBody(QJsonDocument(d->parameters.requestBody()).toJson(QJsonDocument::Compact));
    request.bearerToken = settings.veskelDeviceToken();
    request.timeoutSeconds = 60;
    request.maxReplyBytes = kStreamReplyLimit;
    request.deliverOnMainThread = true;
    request.onHead = [self](const ServiceResponseHead& head) {
        if (self)
            self->onHead(head);
    };
    request.onChunk = [self](const QByteArray& chunk) {
        if (self)
            self->onChunk(chunk);
    };
    // The task is kept so that cancel(), the destructor and onChunk can abort the transfer.
    d->task = d->session.send(std::move(request), [self](const ServiceResult& result) {
        if (self)
            self->onComplete(result);
    });
}

void ChatCompletionStream::onHead(const ServiceResponseHead& head)
{
    d->status = head.statusCode;
    // A non-success status switches onChunk from parsing events to collecting the error body.
    d->errorReply = !head.isSuccess();
}

void ChatCompletionStream::onChunk(const QByteArray& chunk)
{
    if (m_finished)
        return;
    if (d->errorReply) {
        // left() of the remaining room keeps errorBody at most kErrorBodyLimit: with 4000 bytes
        // held and a 500-byte chunk, only 96 are appended, and the stream then fails.
        d->errorBody.append(chunk.left(kErrorBodyLimit - d->errorBody.size()));
        if (d->errorBody.size() >= kErrorBodyLimit) {
            // Enough to read the service's message; the rest of a large error page is not waited for.
            finish(OpenAIFailure(OpenAIClient::httpErrorFor(d->status, d->errorBody)));
            d->task->cancel();
        }
        return;
    }
    // Lines completed by this chunk are handled in order; a partial line stays in the splitter for
    // the next chunk.
    for (const QByteArray& line : d->lines.feed(chunk)) {
        handleLine(line);
        // handleLine ends the stream on "[DONE]", and the remaining lines of this chunk are
        // skipped.
        if (m_finished) {
            d->task->cancel(); // nothing after "[DONE]" is read
            return;
        }
    }
}

void ChatCompletionStream::onComplete(const ServiceResult& result)
{
    if (m_finished)
        return;
    // A transport failure takes precedence over any partial body. An error reply shorter than 4096
    // bytes becomes its error only here, once its whole body has arrived.
    if (!result.ok()) {
        finish(OpenAIFailure(result.error()));
        return;
    }
    if (d->errorReply) {
        finish(OpenAIFailure(OpenAIClient::httpErrorFor(d->status, d->errorBody)));
        return;
    }
    // A final line without a line break is still parsed; a stream that ends without "[DONE]"
    // counts as finished all the same.
    if (auto last = d->lines.finish())
        handleLine(*last);
    if (!m_finished)
        finish(std::nullopt);
}

// One line may carry both a fragment and usage, and the fragment is emitted first. Usage is booked
// only while the stream is still open, so a receiver that cancels the stream during the fragment
// emission also stops the booking.
void ChatCompletionStream::handleLine(const QByteArray& line)
{
    const ChatStreamLine parsed = parseChatStreamLine(line);
    if (parsed.done) {
        finish(std::nullopt);
        return;
    }
    if (parsed.fragment)
        Q_EMIT fragment(*parsed.fragment);
    if (parsed.usage && !m_finished)
        d->client.recordUsage(d->parameters.model, d->category, parsed.usage->inputTokens,
            parsed.usage->outputTokens, parsed.usage->cachedInputTokens);
}

// The single exit: the first call sets m_finished and emits once, and every later call, including
// those from late callbacks, does nothing.
void ChatCompletionStream::finish(std::optional<OpenAIFailure> failure)
{
    if (m_finished)
        return;
    m_finished = true;
    if (failure)
        Q_EMIT failed(*failure);
    else
        Q_EMIT finished();
}

// Hands the client's own session to the stream, which books its usage back through this client.
std::unique_ptr<ChatCompletionStream> OpenAIClient::streamChatCompletion(ChatStreamParameters parameters,
    AIUsageCategory usageCategory)
{
    return ChatCompletionStream::start(*this, m_session, std::move(parameters), usageCategory);
}
