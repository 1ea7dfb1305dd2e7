/*
 * Decodes the JSON prompt catalogue into a Prompts value and serves one shared copy. Small helpers
 * read a required object or string member and throw a private exception naming its dotted path
 * when it is missing or has the wrong type. decode catches that in one place and turns it into an
 * error text. load reads a file and builds the fatal message, which loadFailure returns and shared
 * passes to qFatal on first use.
 */
#include "Utilities/Prompts.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <variant>

namespace {

// A private exception type, so that decode's catch handles only the helpers' failures and lets
// anything else propagate.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString& what)
{
    throw DecodeError(what.toStdString());
}

// For top-level groups only: the message names the bare member, e.g. "missing member rag", because
// there is no parent path.
QJsonObject group(const QJsonObject& o, const QString& name)
{
    if (!o.contains(name))
        fail(QStringLiteral("missing member %1").arg(name));
    if (!o.value(name).isObject())
        fail(QStringLiteral("member %1 is not an object").arg(name));
    return o.value(name).toObject();
}

// The message carries the dotted path, e.g. "member agentic.system is not a string".
QString text(const QJsonObject& o, const QString& path, const QString& name)
{
    const QString full = path + QLatin1Char('.') + name;
    if (!o.contains(name))
        fail(QStringLiteral("missing member %1").arg(full));
    if (!o.value(name).isString())
        fail(QStringLiteral("member %1 is not a string").arg(full));
    return o.value(name).toString();
}

// The same checks as text, but for an object member; used for the nested groups under searchTools.
QJsonObject member(const QJsonObject& o, const QString& path, const QString& name)
{
    const QString full = path + QLatin1Char('.') + name;
    if (!o.contains(name))
        fail(QStringLiteral("missing member %1").arg(full));
    if (!o.value(name).isObject())
        fail(QStringLiteral("member %1 is not an object").arg(full));
    return o.value(name).toObject();
}

// Builds one tool from searchTools.<name>: its description plus every key of its parameters
// object, each of which must be a string. Parameter names are not fixed, and an empty parameters
// object gives an empty map.
Prompts::SearchTools::ToolEntry tool(const QJsonObject& tools, const QString& name)
{
    const QString path = QStringLiteral("searchTools.") + name;
    const QJsonObject o = member(tools, QStringLiteral("searchTools"), name);
    Prompts::SearchTools::ToolEntry entry;
    entry.description = text(o, path, QStringLiteral("description"));
    const QJsonObject params = member(o, path, QStringLiteral("parameters"));
    for (auto it = params.begin(); it != params.end(); ++it)
        entry.parameters[it.key()] = text(params, path + QStringLiteral(".parameters"), it.key());
    return entry;
}

} // namespace

std::optional<Prompts> Prompts::decode(const QByteArray& json, QString* error)
{
    // Parse errors and a non-object root are reported before the try block because they come from
    // Qt's parser, not from the throwing helpers.
    QJsonParseError parseError {};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("invalid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("the document is not an object");
        return std::nullopt;
    }
    // Members are read in a fixed order and the first failure ends decoding, so the error names
    // only the first bad member; unknown members are never looked at.
    try {
        const QJsonObject root = doc.object();
        Prompts p;
        const QString r = QStringLiteral("rag");
        const QJsonObject rag = group(root, r);
        p.rag.clipboardSystem = text(rag, r, QStringLiteral("clipboardSystem"));
        p.rag.audioTranscriptsSystem = text(rag, r, QStringLiteral("audioTranscriptsSystem"));
        p.rag.clipboardContextLabel = text(rag, r, QStringLiteral("clipboardContextLabel"));
        p.rag.audioTranscriptsContextLabel = text(rag, r, QStringLiteral("audioTranscriptsContextLabel"));
        p.rag.emptyResultClipboard = text(rag, r, QStringLiteral("emptyResultClipboard"));
        p.rag.emptyResultAudio = text(rag, r, QStringLiteral("emptyResultAudio"));
        p.rag.summarizeConversationTemplate = text(rag, r, QStringLiteral("summarizeConversationTemplate"));
        p.rag.earlierSummaryPrefix = text(rag, r, QStringLiteral("earlierSummaryPrefix"));
        p.rag.summaryFallbackEmpty = text(rag, r, QStringLiteral("summaryFallbackEmpty"));
        p.rag.summaryFallbackTruncated = text(rag, r, QStringLiteral("summaryFallbackTruncated"));
        p.rag.summaryFallbackError = text(rag, r, QStringLiteral("summaryFallbackError"));

        const QString a = QStringLiteral("agentic");
        const QJsonObject agentic = group(root, a);
        p.agentic.system = text(agentic, a, QStringLiteral("system"));
        p.agentic.forceFinalAnswer = text(agentic, a, QStringLiteral("forceFinalAnswer"));

        const QString c = QStringLiteral("classification");
        const QJsonObject classification = group(root, c);
        p.classification.systemTemplate = text(classification, c, QStringLiteral("systemTemplate"));
        p.classification.userPromptShort = text(classification, c, QStringLiteral("userPromptShort"));
        p.classification.userPromptLong = text(classification, c, QStringLiteral("userPromptLong"));

        const QString i = QStringLiteral("imageDescriber");
        // Single-member groups are read inline; group still checks that the group exists and is an
        // object.
        p.imageDescriber.system = text(group(root, i), i, QStringLiteral("system"));

        const QString as = QStringLiteral("aiAssist");
        const QJsonObject assist = group(root, as);
        p.aiAssist.system = text(assist, as, QStringLiteral("system"));
        p.aiAssist.transcriptFraming = text(assist, as, QStringLiteral("transcriptFraming"));
        p.aiAssist.defaultUserPrefix = text(assist, as, QStringLiteral("defaultUserPrefix"));

        const QString t = QStringLiteral("transcriptionSummarisation");
        p.transcriptionSummarisation.defaultPrompt = text(group(root, t), t, QStringLiteral("defaultPrompt"));

        const QJsonObject tools = group(root, QStringLiteral("searchTools"));
        p.searchTools.searchByKeyword = tool(tools, QStringLiteral("searchByKeyword"));
        p.searchTools.searchBySemantic = tool(tools, QStringLiteral("searchBySemantic"));
        p.searchTools.filterByApp = tool(tools, QStringLiteral("filterByApp"));
        p.searchTools.filterByDateRange = tool(tools, QStringLiteral("filterByDateRange"));
        p.searchTools.filterByTags = tool(tools, QStringLiteral("filterByTags"));
        p.searchTools.filterByContentType = tool(tools, QStringLiteral("filterByContentType"));
        return p;
    } catch (const DecodeError& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return std::nullopt;
    }
}

namespace {

// The decoded catalogue at path, or the fatal message.
std::variant<Prompts, QString> load(const QString& path)
{
    // A missing file gets its own message, so the fatal text can tell it apart from a file that is
    // unreadable or undecodable.
    QFile file(path);
    if (!file.exists())
        return QStringLiteral("Prompts.json not found in any bundle — check the Resources folder.");
    QString error;
    // An open failure stores the file's error text and then gives the same "failed to decode"
    // message as a decode error.
    if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else if (auto prompts = Prompts::decode(file.readAll(), &error))
        return *std::move(prompts);
    return QStringLiteral("Prompts.json found at ") + path + QStringLiteral(" but failed to decode: ") + error;
}

} // namespace

// Runs the same load as shared but does not end the program, and returns only the message.
std::optional<QString> Prompts::loadFailure(const QString& path)
{
    auto result = load(path);
    if (auto* message = std::get_if<QString>(&result))
        return *message;
    return std::nullopt;
}

const Prompts& Prompts::shared()
{
    // A function-local static is initialised once even when first callers run concurrently, so the
    // resource is read only once. qFatal ends the program before a value is returned, so no caller
    // ever sees a partial catalogue.
    static const Prompts prompts = [] {
        auto result = load(QString::fromLatin1(resourcePath));
        if (auto* message = std::get_if<QString>(&result))
            qFatal("%s", qPrintable(*message));
        return std::get<Prompts>(std::move(result));
    }();
    return prompts;
}
