#pragma once

#include <QString>

// One message of a chat conversation.
struct ChatMessage {
    QString role; // "system", "user", "assistant"
    QString content;

    bool operator==(const ChatMessage&) const = default;
};
