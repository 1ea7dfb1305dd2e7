/*
 * Holds helpers the benchmark programs share: pointing module lookup at the build tree, timing in
 * fractional milliseconds, a pseudo-speech text generator, median and p99 figures over repeated
 * runs, and bulk insertion of clipboard rows. Corpus builds its vocabulary and Zipf weights once
 * from a caller's mt19937, and text() then draws from that same generator, so a fixed seed yields
 * the same words and texts on every run.
 */
#pragma once

// Shared by the benchmark programs: a pseudo-speech corpus and latency figures.
#include "Storage/ClipboardEntry.h"
#include "Storage/Database.h"
#include "Storage/DatabaseQueue.h"

#include <QSet>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace BenchSupport {

// The program's modules are found in the build tree (BRINVO_MODULE_DIR of the test support).
inline void useBuildTreeModules()
{
    // A value already set in the environment wins; the build-tree path is only a default.
    if (qEnvironmentVariableIsEmpty("BRINVO_MODULE_DIR"))
        qputenv("BRINVO_MODULE_DIR", BRINVO_MODULE_DIR);
}

using Stopwatch = std::chrono::steady_clock;

inline double ms(Stopwatch::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Pronounceable pseudo-words; frequencies follow Zipf's law as in speech.
inline std::vector<QString> vocabulary(std::mt19937& rng, int size)
{
    static const char* const syllables[] = { "ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "pe", "da", "gor",
        "lin", "mar", "tes", "ben", "cho", "ful", "har", "jun", "pri", "str", "wen", "yal", "zo" };
    std::uniform_int_distribution<int> pick(0, int(std::size(syllables)) - 1);
    std::uniform_int_distribution<int> length(1, 4);
    std::vector<QString> words;
    QSet<QString> seen;
    // Duplicates are rejected by string, so the result holds exactly size distinct words even when
    // different syllable splits spell the same word.
    while (int(words.size()) < size) {
        QString w;
        for (int n = length(rng); n > 0; --n)
            w += QLatin1String(syllables[pick(rng)]);
        if (!seen.contains(w)) {
            seen.insert(w);
            words.push_back(w);
        }
    }
    return words;
}

struct Corpus {
    std::vector<QString> words;
    std::discrete_distribution<int> zipf;

    explicit Corpus(std::mt19937& rng)
        : words(vocabulary(rng, 8000))
    {
        std::vector<double> weights;
        // Weight 1/(i+1) makes word 0 twice as likely as word 1 and ten times as likely as word 9.
        for (size_t i = 0; i < words.size(); ++i)
            weights.push_back(1.0 / double(i + 1));
        zipf = std::discrete_distribution<int>(weights.begin(), weights.end());
    }

    QString text(std::mt19937& rng)
    {
        QString t;
        // Words are appended until the text reaches 500 characters, so it usually runs a little
        // over; trimmed() drops the final space.
        while (t.size() < 500)
            t += words[size_t(zipf(rng))] + QLatin1Char(' ');
        return t.trimmed();
    }
};

struct Figures {
    double median;
    double p99;
};

// runs must be at least 1, because times is indexed without an emptiness check.
inline Figures measure(int runs, const std::function<void(int)>& fn)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Stopwatch::now();
        fn(i);
        times.push_back(ms(Stopwatch::now() - start));
    }
    std::sort(times.begin(), times.end());
    // The median is the upper middle for even counts, and the p99 index is ceil(0.99 n) − 1: 100
    // runs pick index 98, while 30 runs give ceil(29.7) − 1 = 29, the slowest run.
    return { times[times.size() / 2], times[std::min(times.size() - 1, size_t(std::ceil(times.size() * 0.99)) - 1)] };
}

// Rows in one write block, with the statement the store uses (the full-text triggers index them).
inline void insertInOneBlock(DatabaseQueue& queue, const std::vector<ClipboardEntry>& entries)
{
    // Every row goes into a single write block with is_pinned 0, is_indexed 1 and ai_processed 0
    // fixed, so one call inserts the whole batch together.
    queue.write([&](Database& db) {
        for (const auto& e : entries)
            db.execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, source_app, "
                                      "byte_size, created_at, is_pinned, is_indexed, ai_processed) "
                                      "VALUES ('text', ?, ?, ?, ?, ?, 0, 1, 0)"),
                { e.textContent, e.dataHash, e.sourceApp, e.byteSize, e.createdAt });
    });
}

} // namespace BenchSupport
