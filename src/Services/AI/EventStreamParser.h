#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// Splits a byte stream into text lines as it arrives. A line ends at "\n", "\r\n" or a lone "\r";
// a "\r" at the end of a chunk waits for the next chunk to tell "\r\n" from "\r". Lines are handed
// out as bytes, so a UTF-8 sequence split across chunks is whole once its line is complete.
class LineSplitter {
public:
    std::vector<QByteArray> feed(const QByteArray& chunk);
    // The last line when the stream ended without a line break.
    std::optional<QByteArray> finish();

private:
    QByteArray m_buffer;
    bool m_pendingCR = false;
};

// Token counts a chat answer reports at its end.
struct ChatUsage {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cachedInputTokens = 0;
};

// What one line of a chat-completion event stream says.
struct ChatStreamLine {
    bool done = false;                 // "data: [DONE]"
    std::optional<QString> fragment;   // a non-empty text delta
    std::optional<ChatUsage> usage;    // the event carried a "usage" object
};

// Reads one line: only "data:" lines count; an empty payload, a payload that is not a JSON object,
// and every other line (event names, comments, blanks) say nothing.
ChatStreamLine parseChatStreamLine(const QByteArray& line);

// The text at choices[0].delta.content, possibly empty; nothing for any other shape.
std::optional<QString> extractStreamToken(const QJsonObject& event);
