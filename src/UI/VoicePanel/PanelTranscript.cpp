/*
 * Turns a LiveTranscript into styled runs and puts them into a QTextEdit with as little new layout
 * as possible. render builds the whole text: time-ordered lines (labelled when any line comes from
 * the system source), or else the mic and system blocks. newestPart renders only the lines near
 * the end, keeping its start in ViewState so that the start moves only once the shown part
 * outgrows twice shownCharacters, and it caps long words with cuttingLongWords. apply then does
 * one of three things: it appends just the new tail when the document still holds the previous
 * text, it rewrites the differing end in place when at most half changes, or it swaps in a freshly
 * filled document. ViewState carries the start, the applied length and the shown runs from one
 * update to the next.
 */
#include "UI/VoicePanel/PanelTranscript.h"

#include "UI/VoicePanel/PanelColors.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <tuple>
#include <vector>

QFont PanelTranscript::bodyFont() { return panelFont(11); }
QFont PanelTranscript::labelFont() { return panelFont(9, QFont::DemiBold); }
QColor PanelTranscript::finalColor() { return PanelColors::white(0.92); }
QColor PanelTranscript::partialColor() { return PanelColors::white(0.78); }
QColor PanelTranscript::micLabelColor() { return PanelColors::withAlpha(PanelColors::blue(), 0.85); }
QColor PanelTranscript::systemLabelColor() { return PanelColors::withAlpha(PanelColors::teal(), 0.85); }

namespace {

using Entry = LiveTranscript::Entry;

QTextCharFormat charFormat(const TextRun& run)
{
    QTextCharFormat format;
    format.setFont(run.font);
    format.setForeground(run.color);
    return format;
}

// "[m:ss Mic] " or "[m:ss System] ". A line keeps its time for the whole recording and every
// update renders its lines again, so the labels are remembered (a bounded number of them).
QString lineLabel(double timestamp, bool system) // main thread
{
    // The cache is a static without locking, which is why this runs on the main thread only. Keys
    // pair the timestamp with the source, and the whole cache is dropped once it passes 20000
    // entries.
    static QHash<QPair<double, bool>, QString> labels;
    const QPair<double, bool> key(timestamp, system);
    if (const auto it = labels.constFind(key); it != labels.cend())
        return *it;
    if (labels.size() > 20000)
        labels.clear();
    const QString label = QLatin1Char('[') + LiveTranscript::formatTimestamp(timestamp)
        + (system ? QLatin1String(" System] ") : QLatin1String(" Mic] "));
    labels.insert(key, label);
    return label;
}

bool isBlank(const QString& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// The length of text without the white space at its ends.
qsizetype trimmedLength(const QString& text)
{
    // For example, "  ab " gives b = 2 and e = 4, so the length is 2.
    qsizetype b = 0, e = text.size();
    while (b < e && text.at(b).isSpace())
        ++b;
    while (e > b && text.at(e - 1).isSpace())
        --e;
    return e - b;
}

struct Line {
    const Entry* entry;
    QString text; // trimmed
};

// Lines in the order given, labelled with their time and source or separated by spaces.
void renderLines(std::vector<Line>& lines, bool labelled, StyledText& out)
{
    const QFont body = PanelTranscript::bodyFont();
    const QFont label = PanelTranscript::labelFont();
    const QColor finalColor = PanelTranscript::finalColor();
    const QColor partialColor = PanelTranscript::partialColor();
    // Each line takes at most a separator, a label and its text.
    out.runs.reserve(out.runs.size() + qsizetype(lines.size()) * (labelled ? 3 : 2));
    // Labelled lines each start a new line, while unlabelled ones run together as one paragraph.
    const QString separator = labelled ? QStringLiteral("\n") : QStringLiteral(" ");
    const QColor micLabel = PanelTranscript::micLabelColor();
    const QColor systemLabel = PanelTranscript::systemLabelColor();
    bool first = true;
    for (Line& line : lines) {
        if (!first)
            out.runs.append({ separator, body, finalColor });
        first = false;
        if (labelled) {
            const bool system = line.entry->source == LiveTranscript::Source::system;
            out.runs.append({ lineLabel(line.entry->timestamp, system), label, system ? systemLabel : micLabel });
        }
        // Entries that are not final are drawn in partialColor. The text is moved out because the
        // lines are not read after this.
        out.runs.append({ std::move(line.text), body, line.entry->isFinal ? finalColor : partialColor });
    }
}

// The runs of text from character start on, after a leading "… "; with midWord, without the rest
// of the word cut there when it ends within a few characters.
StyledText tailFrom(const StyledText& text, qsizetype start, bool midWord)
{
    // Runs ending at or before start are dropped. With midWord, up to 40 non-space characters
    // after start are skipped to lose the cut word's remainder. If the word is longer, it resumes
    // at the 40th character. If a run ends while still skipping, the rest of the skip carries into
    // the next run, because skipLeft is reset only once something is emitted.
    StyledText out;
    out.append(QStringLiteral("… "), PanelTranscript::bodyFont(), PanelTranscript::finalColor());
    qsizetype offset = 0;
    qsizetype skipLeft = midWord ? 40 : 0;
    for (const TextRun& run : text.runs) {
        const qsizetype end = offset + run.text.size();
        if (end > start) {
            qsizetype from = std::max<qsizetype>(0, start - offset);
            while (skipLeft > 0 && from < run.text.size() && !run.text.at(from).isSpace()) {
                ++from;
                --skipLeft;
            }
            if (from < run.text.size()) {
                skipLeft = 0;
                out.runs.append({ run.text.sliced(from), run.font, run.color });
            }
        }
        offset = end;
    }
    return out;
}

} // namespace

namespace {

// A document stores each line break as a paragraph separator.
bool sameUnit(QChar text, QChar shown) { return text == shown || (text == u'\n' && shown == QChar::ParagraphSeparator); }

// The few styles of a transcript, each made once per update: a format reused keeps its hash.
class FormatCache {
public:
    const QTextCharFormat& operator()(const TextRun& run)
    {
        for (const auto& [font, color, format] : m_formats)
            if (color == run.color && font == run.font)
                return format;
        // There are only a few styles per transcript, so a linear search stays cheap.
        m_formats.push_back({ run.font, run.color, charFormat(run) });
        return std::get<2>(m_formats.back());
    }

private:
    std::vector<std::tuple<QFont, QColor, QTextCharFormat>> m_formats;
};

void fillDocument(QTextDocument& document, const StyledText& text)
{
    FormatCache formats;
    QTextCursor cursor(&document);
    // One edit block groups every insert into a single document change.
    cursor.beginEditBlock();
    for (const TextRun& run : text.runs)
        cursor.insertText(run.text, formats(run));
    cursor.endEditBlock();
}

// The length up to which two styled texts agree in characters, fonts and colours.
qsizetype commonStyledPrefix(const StyledText& a, const StyledText& b)
{
    // Run boundaries do not matter. For example, a = ["ab"] and b = ["a", "bc"] in one style match
    // the 'a' and then the 'b' across the split, returning 2.
    qsizetype same = 0;
    int ia = 0, ib = 0;
    qsizetype oa = 0, ob = 0; // offsets inside the current runs
    while (ia < a.runs.size() && ib < b.runs.size()) {
        const TextRun& ra = a.runs[ia];
        const TextRun& rb = b.runs[ib];
        if (ra.color != rb.color || ra.font != rb.font)
            return same;
        const qsizetype n = std::min(ra.text.size() - oa, rb.text.size() - ob);
        const QChar* pa = ra.text.constData() + oa;
        const QChar* pb = rb.text.constData() + ob;
        for (qsizetype i = 0; i < n; ++i)
            if (pa[i] != pb[i])
                return same + i;
        same += n;
        oa += n;
        ob += n;
        if (oa == ra.text.size()) {
            ++ia;
            oa = 0;
        }
        if (ob == rb.text.size()) {
            ++ib;
            ob = 0;
        }
    }
    return same;
}

void scrollToEnd(QTextEdit& view)
{
    if (QScrollBar* bar = view.verticalScrollBar())
        bar->setValue(bar->maximum());
}

} // namespace

StyledText PanelTranscript::render(const LiveTranscript& live)
{
    StyledText out;
    std::vector<Line> lines;
    lines.reserve(size_t(live.entries.size()));
    for (const Entry& entry : live.entries) {
        // Entries that are blank after trimming are dropped, and stable_sort keeps the arrival
        // order of lines with equal timestamps.
        QString text = entry.text.trimmed();
        if (!text.isEmpty())
            lines.push_back({ &entry, std::move(text) });
    }
    std::stable_sort(lines.begin(), lines.end(),
        [](const Line& a, const Line& b) { return a.entry->timestamp < b.entry->timestamp; });

    if (!lines.empty()) {
        // Labels appear only when some line comes from the system source, so a mic-only transcript
        // reads as plain text.
        const bool labelled = std::any_of(lines.begin(), lines.end(),
            [](const Line& l) { return l.entry->source == LiveTranscript::Source::system; });
        renderLines(lines, labelled, out);
        return out;
    }

    // The fallback applies when no entry has text: the committed and partial strings of each
    // source are used, the partial one following after a space.
    const QFont body = bodyFont();
    const QFont label = labelFont();
    const QColor final = finalColor();
    const auto block = [&](StyledText& into, const QString& committed, const QString& partial) {
        into.append(committed, body, final);
        if (!partial.isEmpty()) {
            if (!committed.isEmpty())
                into.append(QStringLiteral(" "), body, final);
            into.append(partial, body, partialColor());
        }
    };
    StyledText micBlock, systemBlock;
    block(micBlock, live.mic, live.micPartial);
    block(systemBlock, live.system, live.systemPartial);
    const bool hasMic = !live.mic.isEmpty() || !live.micPartial.isEmpty();
    const bool hasSystem = !live.system.isEmpty() || !live.systemPartial.isEmpty();
    // When both sources have text, each block gets a short label and a blank line separates them.
    // Only one source shows its block unlabelled.
    if (hasMic && hasSystem) {
        out.append(QStringLiteral("[Mic] "), label, micLabelColor());
        out.runs += micBlock.runs;
        out.append(QStringLiteral("\n\n"), body, final);
        out.append(QStringLiteral("[Sys] "), label, systemLabelColor());
        out.runs += systemBlock.runs;
    } else if (hasMic) {
        out = micBlock;
    } else if (hasSystem) {
        out = systemBlock;
    }
    return out;
}

StyledText PanelTranscript::newestPart(const LiveTranscript& live, ViewState& state)
{
    const QList<Entry>& entries = live.entries;
    bool ordered = true;
    bool labelled = false;
    bool anyText = false;
    // The checks are done in one pass. Timestamps must never decrease. isBlank is called only
    // until some text is found, and after that only for system entries, until one with text marks
    // the transcript labelled, matching render's choice.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        ordered = ordered && (i == 0 || entries[i - 1].timestamp <= entries[i].timestamp);
        const bool system = entries[i].source == LiveTranscript::Source::system;
        if ((!anyText || (system && !labelled)) && !isBlank(entries[i].text)) {
            anyText = true;
            labelled = labelled || system;
        }
    }
    // In this fallback firstLine is -1 and firstOffset counts characters of the whole text.
    if (!ordered || !anyText) {
        // Rare: the whole text, of which the newest characters are shown.
        const StyledText whole = render(live);
        const qsizetype length = whole.length();
        // The start is reset when coming from line mode, when the text shrank below it, or when
        // more than 2400 characters would show. For example, a length of 3000 from offset 0 moves
        // the start to 1800, and at 3100 that start still holds, showing 1300 characters.
        if (state.firstLine != -1 || state.firstOffset > length || length - state.firstOffset > 2 * shownCharacters)
            state.firstOffset = length > 2 * shownCharacters ? length - shownCharacters : 0;
        state.firstLine = -1;
        return cuttingLongWords(state.firstOffset > 0 ? tailFrom(whole, state.firstOffset, true) : whole);
    }

    // In time order, so the newest lines are the last: only those are rendered.
    const qsizetype labelLength = labelled ? 16 : 0; // about; only to place the start
    // The + 1 counts the separator before the line.
    const auto lengthOf = [&](qsizetype i) { return trimmedLength(entries[i].text) + 1 + labelLength; };
    qsizetype first = state.firstLine;
    qsizetype offset = state.firstOffset;
    if (first < 0 || first >= entries.size()) {
        first = 0;
        offset = 0;
    }
    qsizetype length = -offset;
    for (qsizetype i = first; i < entries.size(); ++i)
        length += lengthOf(i);
    // Counting back from the end, whole lines are gathered until 1200 is reached. For example,
    // lines measuring 801 and 501 gather 1302 and start at the first of them with offset 0. A
    // single line measuring 5001 gives offset 3801, so only its last part shows.
    if (length > 2 * shownCharacters || offset < 0) {
        qsizetype gathered = 0;
        first = entries.size();
        while (first > 0 && gathered < shownCharacters)
            gathered += lengthOf(--first);
        offset = gathered > 2 * shownCharacters ? gathered - shownCharacters : 0;
    }
    state.firstLine = first;
    state.firstOffset = offset;

    std::vector<Line> lines;
    lines.reserve(size_t(entries.size() - first));
    for (qsizetype i = first; i < entries.size(); ++i) {
        QString text = entries[i].text.trimmed();
        // The offset was estimated with label and separator lengths, and the line may have changed
        // since, so it is clamped to the trimmed text.
        if (i == first && offset > 0)
            text = text.sliced(std::min(offset, text.size()));
        if (!text.isEmpty())
            lines.push_back({ &entries[i], std::move(text) });
    }
    StyledText part;
    renderLines(lines, labelled, part);
    // Only a part starting at the very beginning goes without the leading "… ". An offset inside a
    // line also drops the cut word.
    if (first == 0 && offset == 0)
        return cuttingLongWords(part);
    return cuttingLongWords(tailFrom(part, 0, offset > 0));
}

StyledText PanelTranscript::cuttingLongWords(const StyledText& text)
{
    StyledText out;
    qsizetype word = 0; // characters of the word under way, across runs
    bool skipping = false; // in the rest of a word that was cut
    // word counts across runs, so a word split between two styles is measured whole.
    for (const TextRun& run : text.runs) {
        QString kept;
        qsizetype from = 0; // where the stretch of the run kept as it is begins
        // A run that begins inside a word already cut has to be rebuilt even if it holds no long
        // word itself.
        bool altered = skipping;
        for (qsizetype i = 0; i < run.text.size(); ++i) {
            if (run.text.at(i).isSpace()) {
                if (skipping)
                    from = i;
                skipping = false;
                word = 0;
            } else if (!skipping && ++word > longestShownWord) {
                kept += QStringView(run.text).sliced(from, i - from);
                kept += QChar(0x2026);
                altered = true;
                skipping = true;
            }
        }
        if (!altered) {
            out.runs.append(run);
            continue;
        }
        // A run ending inside a skipped word loses its tail, and a run that lies wholly inside one
        // adds nothing.
        if (!skipping)
            kept += QStringView(run.text).sliced(from);
        if (!kept.isEmpty())
            out.runs.append({ kept, run.font, run.color });
    }
    return out;
}

QString PanelTranscript::cuttingLongWords(const QString& text)
{
    StyledText styled;
    // A single unstyled run is used because only the characters matter here.
    styled.runs.append({ text, QFont(), QColor() });
    return cuttingLongWords(styled).string();
}

bool PanelTranscript::attributedStringHasPrefix(const StyledText& text, qsizetype prefixLength, const QString& storage)
{
    if (prefixLength == 0)
        return true;
    // The size check guarantees that storage holds prefixLength units, so b stays in range. A text
    // shorter than prefixLength ends with remaining above 0 and fails.
    if (prefixLength < 0 || prefixLength != storage.size())
        return false;
    const QChar* b = storage.constData();
    qsizetype remaining = prefixLength;
    for (const TextRun& run : text.runs) {
        if (remaining == 0)
            return true;
        const qsizetype n = std::min(run.text.size(), remaining);
        const QChar* a = run.text.constData();
        for (qsizetype i = 0; i < n; ++i)
            if (!sameUnit(a[i], b[i]))
                return false;
        b += n;
        remaining -= n;
    }
    return remaining == 0;
}

bool PanelTranscript::apply(const StyledText& text, QTextEdit& view, ViewState& state)
{
    QTextDocument* document = view.document();
    if (!document)
        return false;
    const qsizetype n = text.length();
    // characterCount includes the document's final paragraph separator, so s is the length of the
    // text shown.
    const qsizetype s = document->characterCount() - 1;
    const qsizetype l = state.lastRenderedLength;
    // The fast path needs a previous render, a document still that long, a new text no shorter
    // than it, and matching characters. Styles are not compared here.
    if (l > 0 && s == l && n >= l && attributedStringHasPrefix(text, s, document->toRawText())) {
        if (n == l)
            return false; // nothing new: no redraw, no scroll
        FormatCache formats;
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        qsizetype offset = 0;
        for (const TextRun& run : text.runs) {
            const qsizetype end = offset + run.text.size();
            // Runs already shown are skipped, and the one straddling l is sliced. For example,
            // with l = 10, a 5-character run at offset 8 contributes its last 3 characters.
            if (end > l) {
                TextRun tail = run;
                if (offset < l)
                    tail.text = run.text.sliced(l - offset);
                cursor.insertText(tail.text, formats(tail));
                // shown is kept in step with the document so that a later commonStyledPrefix
                // compares against what is really displayed.
                state.shown.runs.append(std::move(tail));
            }
            offset = end;
        }
        cursor.endEditBlock();
        state.lastRenderedLength = n;
        view.viewport()->update();
        scrollToEnd(view);
        return true;
    }

    // Replacement. What the view shows up to the first difference in characters or style stays
    // laid out; a short rest is replaced in place.
    const qsizetype same = s == state.shown.length() ? commonStyledPrefix(text, state.shown) : 0;
    // For example, with s = 1000, a shared prefix of 600 leaves 400 to rewrite in place. A prefix
    // of 400 would leave 600, more than half, so a new document is built.
    if (same > 0 && s - same <= s / 2) {
        FormatCache formats;
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.setPosition(int(same));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        StyledText kept;
        qsizetype offset = 0;
        for (const TextRun& run : text.runs) {
            const qsizetype end = offset + run.text.size();
            if (end <= same) {
                kept.runs.append(run);
            } else if (offset < same) {
                kept.runs.append({ run.text.first(same - offset), run.font, run.color });
                TextRun tail { run.text.sliced(same - offset), run.font, run.color };
                cursor.insertText(tail.text, formats(tail));
                kept.runs.append(std::move(tail));
            } else {
                cursor.insertText(run.text, formats(run));
                kept.runs.append(run);
            }
            offset = end;
        }
        cursor.endEditBlock();
        state.shown = std::move(kept);
    } else {
        // The new text is built in a document of its own, without a layout, and takes the old
        // one's place; the view lays it out as it needs it and stays at its end.
        auto* replacement = new QTextDocument(&view);
        replacement->setUndoRedoEnabled(false);
        replacement->setDefaultFont(document->defaultFont());
        replacement->setDocumentMargin(document->documentMargin());
        fillDocument(*replacement, text);
        // Replacement documents are parented to the view, so each later swap deletes the one
        // before.
        const bool ours = document->parent() == &view; // the view's first document goes with the view
        view.setDocument(replacement);
        if (ours)
            delete document;
        // The layout computes sizes lazily, so the view scrolls again whenever the document's size
        // grows. The connection goes away with the document's layout.
        QObject::connect(replacement->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, &view,
            [&view] { scrollToEnd(view); });
        state.shown = text;
    }
    state.lastRenderedLength = n;
    view.viewport()->update();
    scrollToEnd(view);
    return true;
}

