/*
 * Turns text updates into script calls on the page through the evaluate callback, holding at most
 * one call until the page posts "ready". Before then, setMarkdown and reset replace the held call,
 * while appendMarkdown drops it and flags that the whole accumulated text must be sent. On
 * "ready", the compact and scrollable flags are sent first, then the held call. A view that does
 * not scroll itself tracks its content height from "sizeChanged" messages.
 */
#include "UI/Markdown/MarkdownBridgeCore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

MarkdownBridgeCore::MarkdownBridgeCore(bool compact, bool scrollable, Evaluate evaluate)
    : m_compact(compact)
    , m_scrollable(scrollable)
    , m_evaluate(std::move(evaluate))
{
    // A scrolling view leaves m_height empty, which later makes every "sizeChanged" message a
    // no-op.
    if (!scrollable)
        m_height = initialHeight;
}

QString MarkdownBridgeCore::encodeForJS(const QString& text)
{
    // Wrapping the text in a one-element array lets the JSON writer escape it; stripping the
    // brackets leaves the quoted literal, e.g. ["a\"b"] becomes "a\"b".
    const QByteArray json = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    QString literal = QString::fromUtf8(json);
    if (literal.size() < 4 || !literal.startsWith(QLatin1Char('[')) || !literal.endsWith(QLatin1Char(']')))
        return QStringLiteral("\"\"");
    literal = literal.mid(1, literal.size() - 2);
    // JSON allows these two raw inside a string; older script parsers end a line at them.
    literal.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    literal.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return literal;
}

void MarkdownBridgeCore::setMarkdown(const QString& markdown)
{
    m_markdown = markdown;
    queueOrEvaluate(QStringLiteral("setMarkdown(") + encodeForJS(markdown) + QStringLiteral(");"));
}

void MarkdownBridgeCore::appendMarkdown(const QString& delta)
{
    // An empty delta changes nothing and leaves any held call in place.
    if (delta.isEmpty())
        return;
    m_markdown += delta;
    if (m_ready) {
        m_evaluate(QStringLiteral("appendMarkdown(") + encodeForJS(delta) + QStringLiteral(");"));
    } else {
        // The page has nothing yet to append to, so the held call is dropped and the whole text,
        // this delta included, waits instead.
        m_pending.reset();
        m_pendingWholeText = true;
    }
}

std::optional<QString> MarkdownBridgeCore::pendingScript() const
{
    if (m_pendingWholeText)
        return QStringLiteral("setMarkdown(") + encodeForJS(m_markdown) + QStringLiteral(");");
    return m_pending;
}

void MarkdownBridgeCore::reset()
{
    m_markdown.clear();
    queueOrEvaluate(QStringLiteral("resetContent();"));
}

void MarkdownBridgeCore::queueOrEvaluate(const QString& script)
{
    if (m_ready) {
        m_evaluate(script);
    } else {
        // A later call replaces the earlier one and cancels a pending whole-text send; reset thus
        // also discards appended text waiting.
        m_pending = script;
        m_pendingWholeText = false;
    }
}

void MarkdownBridgeCore::handleScriptMessage(const QJsonValue& name, const QJsonValue& body)
{
    if (!name.isString())
        return;
    const QString n = name.toString();
    if (n == QLatin1String("ready")) {
        m_ready = true;
        // The mode flags go before the content so it renders in the view's mode; a repeated
        // "ready" sends them again but nothing held.
        m_evaluate(QStringLiteral("setCompact(%1);").arg(m_compact ? QLatin1String("true") : QLatin1String("false")));
        m_evaluate(QStringLiteral("setScrollable(%1);").arg(m_scrollable ? QLatin1String("true") : QLatin1String("false")));
        const std::optional<QString> pending = pendingScript();
        // Cleared before evaluating, so a later "ready" does not resend the same call.
        m_pending.reset();
        m_pendingWholeText = false;
        if (pending)
            m_evaluate(*pending);
    } else if (n == QLatin1String("sizeChanged")) {
        if (!m_height || !body.isObject())
            return;
        const QJsonValue height = body.toObject().value(QLatin1String("height"));
        if (!height.isDouble() || !std::isfinite(height.toDouble()))
            return;
        // Clamped to the allowed range, e.g. 0 becomes 1 and 1e9 becomes 100000.
        const double h = std::clamp(height.toDouble(), minimumHeight, maximumHeight);
        // Changes of half a unit or less are ignored, e.g. 100 to 100.4 neither stores nor reports
        // a new height.
        if (std::abs(*m_height - h) <= 0.5)
            return;
        m_height = h;
        if (onHeightChanged)
            onHeightChanged(h);
    } else if (n == QLatin1String("copyCode")) {
        if (!body.isObject())
            return;
        const QJsonValue text = body.toObject().value(QLatin1String("text"));
        // Without a callback or with non-string text the copy request is dropped.
        if (text.isString() && onCopyCode)
            onCopyCode(text.toString());
    }
}
