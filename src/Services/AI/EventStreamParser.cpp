/*
 * Turns the bytes of a chat-completion event stream into parsed lines. Between feed() calls,
 * LineSplitter keeps the unfinished tail of the last chunk and a flag for a trailing carriage
 * return; finish() hands out what is left when the stream ends. parseChatStreamLine takes one
 * complete line and reads only "data:" payloads. From such a payload it takes the [DONE] marker, a
 * text delta through extractStreamToken, or an optional usage object.
 */
#include "Services/AI/EventStreamParser.h"

#include "Foundation/Json.h"
#include "Utilities/TextSanitizing.h"

#include <QJsonArray>

std::vector<QByteArray> LineSplitter::feed(const QByteArray& chunk)
{
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    qsizetype i = 0;
    if (chunk.isEmpty())
        return lines; // a pending "\r" still waits for the first byte that tells
    // A "\r" that ended the previous chunk already closed its line, so a "\n" opening this chunk
    // belongs to it and is skipped instead of producing an empty line.
    if (m_pendingCR) {
        m_pendingCR = false;
        if (chunk.at(0) == '\n')
            start = i = 1;
    }
    for (; i < chunk.size(); ++i) {
        const char c = chunk.at(i);
        if (c != '\n' && c != '\r')
            continue;
        // The line is whatever the buffer carried over plus this chunk's bytes up to the break:
        // with "da" buffered and the chunk "ta: x\nmo", the line "data: x" is handed out and "mo"
        // is kept.
        m_buffer.append(chunk.constData() + start, i - start);
        lines.push_back(std::move(m_buffer));
        m_buffer = QByteArray();
        // For "\r\n" inside a chunk the "\n" is skipped; a "\r" as the chunk's last byte sets
        // m_pendingCR for the next feed().
        if (c == '\r') {
            if (i + 1 < chunk.size()) {
                if (chunk.at(i + 1) == '\n')
                    ++i;
            } else {
                m_pendingCR = true;
            }
        }
        start = i + 1;
    }
    if (start < chunk.size())
        m_buffer.append(chunk.constData() + start, chunk.size() - start);
    return lines;
}

std::optional<QByteArray> LineSplitter::finish()
{
    // A pending "\r" has nothing left to pair with. An empty buffer yields nothing, so a stream
    // that ends on a line break adds no extra line.
    m_pendingCR = false;
    if (m_buffer.isEmpty())
        return std::nullopt;
    QByteArray last = std::move(m_buffer);
    m_buffer = QByteArray();
    return last;
}

// Any shape other than a string at choices[0].delta.content gives nothing; the text passes through
// removingUnsafeCharacters.
std::optional<QString> extractStreamToken(const QJsonObject& event)
{
    const auto choices = Json::array(event, QStringLiteral("choices"));
    if (!choices || choices->isEmpty() || !choices->at(0).isObject())
        return std::nullopt;
    const auto delta = Json::object(choices->at(0).toObject(), QStringLiteral("delta"));
    if (!delta)
        return std::nullopt;
    const auto content = Json::string(*delta, QStringLiteral("content"));
    if (!content)
        return std::nullopt;
    return removingUnsafeCharacters(*content);
}

namespace {

// A count that Json::integer does not yield reads as 0.
qint64 integerOrZero(const QJsonObject& o, const QString& key)
{
    return Json::integer(o, key).value_or(0);
}

} // namespace

ChatStreamLine parseChatStreamLine(const QByteArray& line)
{
    ChatStreamLine out;
    if (!line.startsWith("data:"))
        return out;
    // mid(5) drops the "data:" prefix and the surrounding spaces and tabs are trimmed, so "data:
    // [DONE] " still matches the marker.
    QByteArray payload = line.mid(5);
    // Spaces and tabs only: other white space is part of the payload.
    qsizetype b = 0;
    qsizetype e = payload.size();
    while (b < e && (payload.at(b) == ' ' || payload.at(b) == '\t'))
        ++b;
    while (e > b && (payload.at(e - 1) == ' ' || payload.at(e - 1) == '\t'))
        --e;
    payload = payload.mid(b, e - b);
    if (payload.isEmpty())
        return out;
    if (payload == "[DONE]") {
        out.done = true;
        return out;
    }
    const auto event = Json::parseObject(payload);
    if (!event)
        return out;
    // An empty delta gives no fragment. The same event may also carry usage, in which missing
    // counts read as 0 and cachedInputTokens stays 0 without prompt_tokens_details.
    if (auto token = extractStreamToken(*event); token && !token->isEmpty())
        out.fragment = *token;
    if (const auto usage = Json::object(*event, QStringLiteral("usage"))) {
        ChatUsage u;
        u.inputTokens = integerOrZero(*usage, QStringLiteral("prompt_tokens"));
        u.outputTokens = integerOrZero(*usage, QStringLiteral("completion_tokens"));
        if (const auto details = Json::object(*usage, QStringLiteral("prompt_tokens_details")))
            u.cachedInputTokens = integerOrZero(*details, QStringLiteral("cached_tokens"));
        out.usage = u;
    }
    return out;
}
