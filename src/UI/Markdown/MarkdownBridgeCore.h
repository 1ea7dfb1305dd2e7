#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What MarkdownWebView does with its page, without the web engine: the script calls it makes, the
// queue before the page is ready and its reaction to the page's messages. Messages come from the
// page and are outside input: anything malformed is ignored.
class MarkdownBridgeCore {
public:
    using Evaluate = std::function<void(const QString& script)>;

    MarkdownBridgeCore(bool compact, bool scrollable, Evaluate evaluate);

    void setMarkdown(const QString& markdown);
    // Adds delta to the end of the text: the page gets only the delta and renders again only the
    // block still open at the end, so a long streamed text costs what each delta adds.
    void appendMarkdown(const QString& delta);
    void reset();
    // A message posted by the page: "ready", "sizeChanged" {height} or "copyCode" {text}.
    void handleScriptMessage(const QJsonValue& name, const QJsonValue& body);

    const QString& markdown() const { return m_markdown; }
    bool isReady() const { return m_ready; }
    // The call waiting for the page to be ready: only the latest, since each carries the whole text
    // (appended text waits as the whole text).
    std::optional<QString> pendingScript() const;
    // The content height of a view that does not scroll itself; none for a scrolling view.
    std::optional<double> height() const { return m_height; }

    std::function<void(double height)> onHeightChanged;
    std::function<void(const QString& text)> onCopyCode;

    // The text as one JavaScript string literal.
    static QString encodeForJS(const QString& text);

    static constexpr double initialHeight = 24;
    static constexpr double minimumHeight = 1;
    static constexpr double maximumHeight = 100000;

private:
    void queueOrEvaluate(const QString& script);

    bool m_compact;
    bool m_scrollable;
    Evaluate m_evaluate;
    QString m_markdown;
    bool m_ready = false;
    std::optional<QString> m_pending;
    bool m_pendingWholeText = false; // the page takes m_markdown once it is ready
    std::optional<double> m_height;
};
