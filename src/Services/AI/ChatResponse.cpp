/*
 * Decodes a non-streamed chat-completion reply strictly. A required key that is missing or has the
 * wrong type makes the whole decode return nothing, and so does an optional key that is present
 * but malformed. decode() parses the root, walks its choices through decodeChoice and reads its
 * usage through decodeUsage, while tool calls are decoded one by one inside each choice. Optional
 * members go through isAbsent, so a missing key and a JSON null are treated alike. Message text
 * passes through removingUnsafeCharacters.
 */
#include "Services/AI/ChatResponse.h"

#include "Foundation/Json.h"
#include "Utilities/TextSanitizing.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// An optional member: missing or null is absent; any other value must have the right shape.
bool isAbsent(const QJsonObject& o, const QString& key)
{
    // value() gives an undefined QJsonValue for a missing key, so both checks are needed to treat
    // {"content": null} as absent too.
    const auto v = o.value(key);
    return v.isUndefined() || v.isNull();
}

// A tool call needs a string id and a function object with a string name and string arguments; any
// gap rejects the call, and decodeChoice then rejects the whole choice.
std::optional<ToolCallResponse> decodeToolCall(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto id = Json::string(o, QStringLiteral("id"));
    const auto function = Json::object(o, QStringLiteral("function"));
    if (!id || !function)
        return std::nullopt;
    const auto name = Json::string(*function, QStringLiteral("name"));
    const auto arguments = Json::string(*function, QStringLiteral("arguments"));
    if (!name || !arguments)
        return std::nullopt;
    return ToolCallResponse { *id, { *name, *arguments } };
}

std::optional<ChatResponse::Choice> decodeChoice(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto message = Json::object(o, QStringLiteral("message"));
    if (!message)
        return std::nullopt;
    ChatResponse::Choice choice;
    // role is required. content is optional, but when present and not null it must be a string, so
    // {"content": 5} fails the decode instead of reading as empty.
    const auto role = Json::string(*message, QStringLiteral("role"));
    if (!role)
        return std::nullopt;
    choice.message.role = *role;
    if (!isAbsent(*message, QStringLiteral("content"))) {
        const auto content = Json::string(*message, QStringLiteral("content"));
        if (!content)
            return std::nullopt;
        choice.message.content = removingUnsafeCharacters(*content);
    }
    // One bad entry in tool_calls rejects the choice. An empty array sets toolCalls to an empty
    // list, which differs from an absent key that leaves it unset.
    if (!isAbsent(*message, QStringLiteral("tool_calls"))) {
        const auto calls = Json::array(*message, QStringLiteral("tool_calls"));
        if (!calls)
            return std::nullopt;
        QList<ToolCallResponse> decoded;
        for (const auto& call : *calls) {
            auto c = decodeToolCall(call);
            if (!c)
                return std::nullopt;
            decoded.append(*c);
        }
        choice.message.toolCalls = decoded;
    }
    // finish_reason is read from the choice object, not from its message.
    if (!isAbsent(o, QStringLiteral("finish_reason"))) {
        const auto reason = Json::string(o, QStringLiteral("finish_reason"));
        if (!reason)
            return std::nullopt;
        choice.finishReason = *reason;
    }
    return choice;
}

// The three counts are required integers. prompt_tokens_details is optional, and so is
// cached_tokens inside it, so {"prompt_tokens_details": {}} yields details with no cached count.
std::optional<ChatResponse::Usage> decodeUsage(const QJsonObject& o)
{
    const auto prompt = Json::integer(o, QStringLiteral("prompt_tokens"));
    const auto completion = Json::integer(o, QStringLiteral("completion_tokens"));
    const auto total = Json::integer(o, QStringLiteral("total_tokens"));
    if (!prompt || !completion || !total)
        return std::nullopt;
    ChatResponse::Usage usage { *prompt, *completion, *total, std::nullopt };
    if (!isAbsent(o, QStringLiteral("prompt_tokens_details"))) {
        const auto details = Json::object(o, QStringLiteral("prompt_tokens_details"));
        if (!details)
            return std::nullopt;
        PromptTokensDetails d;
        if (!isAbsent(*details, QStringLiteral("cached_tokens"))) {
            d.cachedTokens = Json::integer(*details, QStringLiteral("cached_tokens"));
            if (!d.cachedTokens)
                return std::nullopt;
        }
        usage.promptTokensDetails = d;
    }
    return usage;
}

} // namespace

// Reads the root object, its string id and the choices array. A single undecodable choice or a
// malformed usage object makes the result nothing rather than a partial reply. An empty choices
// array still decodes, and polishTranscript reports it as noChoices.
std::optional<ChatResponse> ChatResponse::decode(const QByteArray& json)
{
    const auto root = Json::parseObject(json);
    if (!root)
        return std::nullopt;
    const auto id = Json::string(*root, QStringLiteral("id"));
    const auto choices = Json::array(*root, QStringLiteral("choices"));
    if (!id || !choices)
        return std::nullopt;
    ChatResponse response;
    response.id = *id;
    for (const auto& value : *choices) {
        auto choice = decodeChoice(value);
        if (!choice)
            return std::nullopt;
        response.choices.append(*choice);
    }
    if (!isAbsent(*root, QStringLiteral("usage"))) {
        const auto usageObject = Json::object(*root, QStringLiteral("usage"));
        if (!usageObject)
            return std::nullopt;
        response.usage = decodeUsage(*usageObject);
        if (!response.usage)
            return std::nullopt;
    }
    return response;
}
