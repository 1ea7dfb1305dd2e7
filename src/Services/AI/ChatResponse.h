#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct PromptTokensDetails {
    std::optional<qint64> cachedTokens; // "cached_tokens"
};

struct ToolCallResponse {
    struct FunctionCall {
        QString name;
        QString arguments;
    };
    QString id;
    FunctionCall function;
};

// A non-streamed chat-completion reply in the relay's keys.
struct ChatResponse {
    struct Choice {
        struct Message {
            QString role;
            QString content; // missing or null reads as ""
            std::optional<QList<ToolCallResponse>> toolCalls; // "tool_calls"
        };
        Message message;
        std::optional<QString> finishReason; // "finish_reason"
    };
    struct Usage {
        qint64 promptTokens = 0; // "prompt_tokens"
        qint64 completionTokens = 0; // "completion_tokens"
        qint64 totalTokens = 0; // "total_tokens"
        std::optional<PromptTokensDetails> promptTokensDetails; // "prompt_tokens_details"
    };

    QString id;
    QList<Choice> choices;
    std::optional<Usage> usage;

    // Nothing when a required key is missing or has the wrong type.
    static std::optional<ChatResponse> decode(const QByteArray& json);
};
