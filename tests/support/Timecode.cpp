/*
 * Writes timecode blocks, each a positive run naming k % 290 and a negative run naming k / 290 %
 * 290, and reads them back. stretches merges samples into runs, pairs each positive run with the
 * next negative one into a block number and joins consecutive whole blocks. stretchesSince rescans
 * from a little before an offset and keeps only blocks not yet named.
 */
#include "Timecode.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

constexpr int levels = 290; // 1000 to 29900 in steps of 100
constexpr int runSamples = Timecode::blockSamples / 2;
constexpr int tolerance = 40;

int level(int digit)
{
    return 1000 + 100 * digit;
}

// The digit a run's level stands for, when it is one.
std::optional<int> digit(int value)
{
    const int magnitude = std::abs(value);
    // 2060 rounds to digit 11 (level 2100, 40 away, accepted); 1050 rounds to 1, whose level 1100
    // is 50 away, so it is no digit.
    const int d = int(std::lround((magnitude - 1000) / 100.0));
    if (d < 0 || d >= levels || std::abs(magnitude - level(d)) > tolerance)
        return std::nullopt;
    return d;
}

struct Run {
    int value = 0;
    int length = 0;
};

} // namespace

namespace Timecode {

std::vector<int16_t> blocks(int first, int count)
{
    std::vector<int16_t> out;
    out.reserve(size_t(count) * blockSamples);
    for (int k = first; k < first + count; ++k) {
        // Block 300 is 240 samples at 2000, then 240 at -1100, since 300 % 290 is 10 and 300 / 290
        // is 1.
        out.insert(out.end(), runSamples, int16_t(level(k % levels)));
        out.insert(out.end(), runSamples, int16_t(-level(k / levels % levels)));
    }
    return out;
}

std::vector<int16_t> silence(double seconds)
{
    return std::vector<int16_t>(size_t(std::lround(seconds * sampleRate)), 0);
}

std::vector<Stretch> stretches(const QByteArray& pcm16)
{
    std::vector<Run> runs;
    const qsizetype count = pcm16.size() / 2;
    for (qsizetype i = 0; i < count; ++i) {
        const int s = qFromLittleEndian<qint16>(pcm16.constData() + 2 * i);
        // A sample is measured against the run's first value, so a sample of the next level, 100
        // away, starts a new run.
        if (!runs.empty() && std::abs(s - runs.back().value) <= tolerance)
            ++runs.back().length;
        else
            runs.push_back(Run { s, 1 });
    }
    std::vector<Stretch> out;
    // With -2, lastBlock + 1 is negative, so no block can continue a stretch after a break.
    int lastBlock = -2;
    bool lastWhole = false; // the last block's negative run was whole
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        const Run& pos = runs[i];
        const Run& neg = runs[i + 1];
        const auto lo = pos.value > 0 ? digit(pos.value) : std::nullopt;
        const auto hi = neg.value < 0 ? digit(neg.value) : std::nullopt;
        // Only one run is passed over, so the scan realigns on the next positive run.
        if (!lo || !hi) {
            lastBlock = -2; // silence, noise or half a block ends a stretch
            continue;
        }
        const int block = *hi * levels + *lo;
        // Joining needs the previous negative run and this positive run at exactly 240 samples
        // each; a stretch's first block may have a cut positive run.
        const bool continues = block == lastBlock + 1 && lastWhole && pos.length == runSamples;
        if (continues)
            out.back().last = block;
        else
            out.push_back(Stretch { block, block });
        // A run longer than 240 samples, as a doubled sample makes, keeps the next block from
        // joining.
        lastBlock = pos.length <= runSamples && neg.length <= runSamples ? block : -2;
        lastWhole = neg.length == runSamples;
        ++i;
    }
    return out;
}

std::vector<Stretch> stretchesSince(const QByteArray& pcm16, qsizetype from, int& lastNamed)
{
    // Two blocks back: the block cut at `from` is in full, with one whole block before it.
    const qsizetype back = std::max<qsizetype>(0, from - 2 * blockSamples * 2);
    std::vector<Stretch> out;
    for (Stretch s : stretches(pcm16.mid(back))) {
        // With lastNamed 10, a stretch 4-9 is dropped and 8-14 becomes 11-14, leaving lastNamed at
        // 14.
        if (s.last <= lastNamed)
            continue;
        s.first = std::max(s.first, lastNamed + 1);
        out.push_back(s);
    }
    if (!out.empty())
        lastNamed = out.back().last;
    return out;
}

QString describe(const std::vector<Stretch>& stretches)
{
    QStringList words;
    for (const Stretch& s : stretches)
        words << QStringLiteral("b%1-%2").arg(s.first).arg(s.last);
    return words.join(QLatin1Char(' '));
}

QString describe(const QByteArray& pcm16)
{
    return describe(stretches(pcm16));
}

} // namespace Timecode
