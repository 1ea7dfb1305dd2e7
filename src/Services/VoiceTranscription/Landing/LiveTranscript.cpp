/*
 * Builds a live transcript from streamed deltas and completed utterances for each source. Entries
 * keep lines in arrival order; deltas grow a source's open (non-final) line, and a silence longer
 * than utteranceSilenceThreshold closes that line and counts one split. streamedEntries uses that
 * count to find the current utterance's lines: the open ones plus the most recent `splits` closed
 * ones. completeTranscript merges them into one final line, discardPartial removes them, and a
 * pending replacement holds deltas back until they match what is shown. Completed text is also
 * joined per source in mic and system, which combined falls back to when no entry has text.
 */
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>

QString LiveTranscript::rawValue(Source source)
{
    // Any source other than mic maps to "System"; source() is its inverse and answers nothing for
    // other strings.
    return source == Source::mic ? QStringLiteral("Mic") : QStringLiteral("System");
}

std::optional<LiveTranscript::Source> LiveTranscript::source(const QString& raw)
{
    if (raw == QLatin1String("Mic"))
        return Source::mic;
    if (raw == QLatin1String("System"))
        return Source::system;
    return std::nullopt;
}

LiveTranscript::Source LiveTranscript::liveTranscriptSource(RealtimeTranscriptionSource source)
{
    // Every client source other than mic maps to system.
    return source == RealtimeTranscriptionSource::mic ? Source::mic : Source::system;
}

void LiveTranscript::WordCount::add(QStringView text)
{
    // inWord carries over between calls, so a word split across deltas counts once: "he" then "llo
    // world" give 10 letters and 2 words.
    for (const QChar c : text) {
        if (c.isSpace()) {
            inWord = false;
            continue;
        }
        ++letters;
        if (!std::exchange(inWord, true))
            ++words;
    }
}

namespace {

// The indexes of the entries a source streamed since its last completed utterance, in order: its
// open lines and the lines a silence gap closed since.
QList<qsizetype> streamedEntries(const QList<LiveTranscript::Entry>& entries, LiveTranscript::Source s, int splits)
{
    QList<qsizetype> found;
    // Walks backward, skipping other sources' lines and stopping at the first final line beyond
    // the splits. For [A final, B final (split), C open] with splits 1, the result is the indexes
    // of B and C.
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries[i].source != s)
            continue;
        if (!entries[i].isFinal) {
            found.prepend(i);
        } else if (splits > 0) {
            found.prepend(i);
            --splits;
        } else {
            break;
        }
    }
    return found;
}

int splitsOf(RealtimeTranscriptionSource source, const LiveTranscript::DeltaTracking& tracking)
{
    const auto it = tracking.clientChunkSplits.find(source);
    // A client with no recorded split counts as 0.
    return it == tracking.clientChunkSplits.end() ? 0 : it->second;
}

} // namespace

void LiveTranscript::appendPartial(const QString& delta, RealtimeTranscriptionSource clientSource,
    DeltaTracking& tracking, double now, double timestamp)
{
    // An empty delta is ignored and does not move the arrival time.
    if (delta.isEmpty())
        return;
    if (const auto waiting = tracking.awaitingReplacement.find(clientSource); waiting != tracking.awaitingReplacement.end()) {
        // Counted as it grows: a delta costs what it adds, not the words shown.
        Replacement& answer = waiting->second;
        // What was shown is measured once, at the first buffered delta.
        if (!answer.shown) {
            WordCount shown;
            for (qsizetype i : streamedEntries(entries, liveTranscriptSource(clientSource), splitsOf(clientSource, tracking))) {
                shown.add(entries[i].text);
                // Cleared so that the last word of one line and the first word of the next count
                // as two words.
                shown.inWord = false; // lines are apart
            }
            answer.shown = shown;
        }
        answer.text += delta;
        answer.count.add(delta);
        if (!answer.count.holdsAsMuchAs(*answer.shown))
            return;
        const QString replacement = std::move(answer.text);
        discardPartial(clientSource, tracking);
        // discardPartial has erased the pending replacement, so this call takes the normal path
        // below.
        appendPartial(replacement, clientSource, tracking, now, timestamp);
        return;
    }
    const Source s = liveTranscriptSource(clientSource);

    const auto last = tracking.lastDeltaArrival.find(clientSource);
    // A gap needs an earlier delta; the first delta of a client never splits.
    const bool gap = last != tracking.lastDeltaArrival.end() && now - last->second > utteranceSilenceThreshold;
    tracking.lastDeltaArrival[clientSource] = now;

    auto lastOpen = [&]() -> Entry* {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->source == s && !it->isFinal)
                return &*it;
        return nullptr;
    };

    if (gap) {
        if (Entry* open = lastOpen()) {
            open->isFinal = true;
            partial(s).clear();
            // Counting the split keeps the closed line part of the utterance, so a completion or a
            // discard still covers it.
            ++tracking.clientChunkSplits[clientSource];
        }
    }

    partial(s) += delta;

    if (Entry* open = lastOpen()) {
        open->text += delta;
        return;
    }
    // A new line drops the delta's leading space; when the delta is appended to an open line, the
    // space stays and separates the words.
    entries.append({ s, timestamp, delta.startsWith(QLatin1Char(' ')) ? delta.mid(1) : delta, false });
}

std::optional<double> LiveTranscript::completeTranscript(const QString& text, RealtimeTranscriptionSource clientSource,
    DeltaTracking& tracking, double timestamp)
{
    const QString trimmed = text.trimmed();
    // A completion that is only whitespace changes nothing and answers no time.
    if (trimmed.isEmpty())
        return std::nullopt;
    if (tracking.awaitingReplacement.contains(clientSource))
        discardPartial(clientSource, tracking);
    const Source s = liveTranscriptSource(clientSource);
    appendFinal(trimmed, s);
    partial(s).clear();
    const QList<qsizetype> streamed = streamedEntries(entries, s, splitsOf(clientSource, tracking));
    tracking.clientChunkSplits[clientSource] = 0;
    // Nothing was streamed, so the utterance becomes a new final line at the given timestamp.
    if (streamed.isEmpty()) {
        entries.append({ s, timestamp, trimmed, true });
        return timestamp;
    }
    // The lines a pause cut the utterance into become its one line.
    Entry& first = entries[streamed.front()];
    first.text = trimmed;
    first.isFinal = true;
    const double opened = first.timestamp;
    // Removal runs from the back so earlier indexes stay valid. For streamed [3, 5, 6], 6 and 5
    // go, and entry 3 keeps its opening time, which is returned.
    for (qsizetype n = streamed.size() - 1; n > 0; --n)
        entries.removeAt(streamed[n]);
    return opened;
}

QList<LiveTranscript::Entry> LiveTranscript::finalizeStreamed(RealtimeTranscriptionSource clientSource,
    DeltaTracking& tracking)
{
    const Source s = liveTranscriptSource(clientSource);
    QList<Entry> ended;
    QStringList texts;
    // Closes the utterance as it was streamed. Lines left empty after trimming stay as final
    // lines, but they are neither returned nor added to the per-source text.
    for (qsizetype i : streamedEntries(entries, s, splitsOf(clientSource, tracking))) {
        Entry& line = entries[i];
        line.text = line.text.trimmed();
        line.isFinal = true;
        if (line.text.isEmpty())
            continue;
        ended.append(line);
        texts << line.text;
    }
    tracking.clientChunkSplits[clientSource] = 0;
    partial(s).clear();
    appendFinal(texts.join(QLatin1Char(' ')), s);
    return ended;
}

void LiveTranscript::discardPartial(RealtimeTranscriptionSource clientSource, DeltaTracking& tracking)
{
    const Source s = liveTranscriptSource(clientSource);
    const QList<qsizetype> streamed = streamedEntries(entries, s, splitsOf(clientSource, tracking));
    tracking.awaitingReplacement.erase(clientSource);
    tracking.forget(clientSource);
    partial(s).clear();
    // Removal runs from the back so the remaining indexes stay valid.
    for (auto it = streamed.rbegin(); it != streamed.rend(); ++it)
        entries.removeAt(*it);
}

std::optional<LiveTranscript::Streamed> LiveTranscript::streamed(RealtimeTranscriptionSource clientSource,
    const DeltaTracking& tracking) const
{
    QStringList texts;
    std::optional<double> opened;
    // The time is that of the first line with text; the answer is nothing when every streamed line
    // is blank.
    for (qsizetype i : streamedEntries(entries, liveTranscriptSource(clientSource), splitsOf(clientSource, tracking))) {
        const QString text = entries[i].text.trimmed();
        if (text.isEmpty())
            continue;
        if (!opened)
            opened = entries[i].timestamp;
        texts << text;
    }
    if (!opened)
        return std::nullopt;
    return Streamed { *opened, texts.join(QLatin1Char(' ')) };
}

void LiveTranscript::appendFinal(const QString& text, Source to)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    QString& target = to == Source::mic ? mic : system;
    // Completed texts of a source are joined with single spaces.
    if (!target.isEmpty())
        target += QLatin1Char(' ');
    target += trimmed;
}

QString LiveTranscript::combined() const
{
    QList<Entry> kept;
    bool anySystem = false;
    for (const Entry& e : entries) {
        if (e.text.trimmed().isEmpty())
            continue;
        kept.append(e);
        anySystem = anySystem || e.source == Source::system;
    }
    // The sort is stable, so lines with equal timestamps keep their arrival order. With any system
    // line, each line becomes "[m:ss Source] text" on its own line; with mic only, the lines are
    // joined by spaces.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

    QStringList parts;
    if (!kept.isEmpty()) {
        for (const Entry& e : kept) {
            if (anySystem)
                parts.append(QLatin1Char('[') + formatTimestamp(e.timestamp) + QLatin1Char(' ') + rawValue(e.source)
                    + QStringLiteral("] ") + e.text.trimmed());
            else
                parts.append(e.text.trimmed());
        }
        return parts.join(anySystem ? QStringLiteral("\n") : QStringLiteral(" "));
    }

    const QString m = mic.trimmed();
    const QString t = system.trimmed();
    if (m.isEmpty())
        return t;
    if (t.isEmpty())
        return m;
    return QStringLiteral("[Mic] ") + m + QStringLiteral("\n\n[Sys] ") + t;
}

QString LiveTranscript::formatTimestamp(double seconds)
{
    // Rounds to whole seconds and clamps negatives to 0; minutes do not roll over: 95.6 gives
    // "1:36", and 3725 gives "62:05".
    const long long total = std::max(0LL, static_cast<long long>(std::llround(seconds)));
    return QString::asprintf("%lld:%02lld", total / 60, total % 60);
}
