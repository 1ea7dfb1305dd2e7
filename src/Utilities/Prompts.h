#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

// The fixed instruction texts sent to AI models, read once from the resource ":/Prompts.json".
// Every member is required; unknown members are ignored.
struct Prompts {
    struct RAG {
        QString clipboardSystem;
        QString audioTranscriptsSystem;
        QString clipboardContextLabel;
        QString audioTranscriptsContextLabel;
        QString emptyResultClipboard;
        QString emptyResultAudio;
        QString summarizeConversationTemplate;
        QString earlierSummaryPrefix;
        QString summaryFallbackEmpty;
        QString summaryFallbackTruncated;
        QString summaryFallbackError;
    };
    struct Agentic {
        QString system;
        QString forceFinalAnswer;
    };
    struct Classification {
        QString systemTemplate;
        QString userPromptShort;
        QString userPromptLong;
    };
    struct ImageDescriber {
        QString system;
    };
    struct AIAssist {
        QString system;
        QString transcriptFraming;
        QString defaultUserPrefix;
    };
    struct TranscriptionSummarisation {
        QString defaultPrompt;
    };
    struct SearchTools {
        struct ToolEntry {
            QString description;
            std::map<QString, QString> parameters;
        };
        ToolEntry searchByKeyword;
        ToolEntry searchBySemantic;
        ToolEntry filterByApp;
        ToolEntry filterByDateRange;
        ToolEntry filterByTags;
        ToolEntry filterByContentType;
    };

    RAG rag;
    Agentic agentic;
    Classification classification;
    ImageDescriber imageDescriber;
    AIAssist aiAssist;
    TranscriptionSummarisation transcriptionSummarisation;
    SearchTools searchTools;

    // The catalogue of the bundled resource, loaded on first use from any thread. A missing or
    // undecodable resource ends the program with a fatal error.
    static const Prompts& shared();

    // Decodes a catalogue; on failure gives none and sets error to a description such as
    // "missing member rag.summaryFallbackError".
    static std::optional<Prompts> decode(const QByteArray& json, QString* error = nullptr);

    // The fatal message for a resource at path, or none when it decodes. Exposed for tests.
    static std::optional<QString> loadFailure(const QString& path);

    static constexpr const char* resourcePath = ":/Prompts.json";
};
