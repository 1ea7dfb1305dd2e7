#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// A test signal whose samples tell where they are in it, to see what of a played signal reached
// the service, sample by sample. Block k (20 ms at 24 kHz) is 240 samples at a positive level and
// 240 at a negative one that together number it; silence is 0. The audio server's conversions
// may move a level by a step or two; a sample lost, doubled or moved shows as a run of another
// length or a block out of turn.
namespace Timecode {

constexpr int sampleRate = 24000;
constexpr int blockSamples = 480;

// count blocks from block first on.
std::vector<int16_t> blocks(int first, int count);
std::vector<int16_t> silence(double seconds);

// A stretch of consecutive blocks, every sample in place.
struct Stretch {
    int first = 0;
    int last = 0;
    bool operator==(const Stretch&) const = default;
};
// The stretches in 16-bit little-endian audio, in order; a stretch ends at silence, at a block
// out of turn and at a run cut short (the blocks at the ends of the audio may be cut).
std::vector<Stretch> stretches(const QByteArray& pcm16);
// The stretches of pcm16 from byte `from` on that name blocks after lastNamed, which moves to the
// last block named. A block cut at `from` is named whole, as the audio before it is looked at too;
// one cut at the end is named by the next call, once the rest of it is there. A service that
// answers each piece of a stream so names every block once, wherever the pieces are cut.
std::vector<Stretch> stretchesSince(const QByteArray& pcm16, qsizetype from, int& lastNamed);
// "b12-340 b400-520": the stretches as words; empty for none.
QString describe(const QByteArray& pcm16);
QString describe(const std::vector<Stretch>& stretches);

} // namespace Timecode
