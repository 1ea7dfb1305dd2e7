#include <gtest/gtest.h>

#include "RealtimeTestSupport.h"
#include "Timecode.h"

#include <QtEndian>

namespace {

QByteArray pcm(const std::vector<int16_t>& samples)
{
    QByteArray out(qsizetype(samples.size() * 2), Qt::Uninitialized);
    for (size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], out.data() + 2 * i);
    return out;
}

} // namespace

// The desktop tests see through the timecode what of the played audio reached the service: it
// must show every sample lost or doubled, and nothing else.
TEST(Timecode, NamesTheStretchesThatArrivedSampleBySample)
{
    const QByteArray track = pcm(Timecode::blocks(600, 200)); // blocks 600-799, 4 s
    auto converted = Timecode::blocks(600, 200);
    for (int16_t& s : converted)
        s = int16_t(float(s) / 32768.0f * 32767.0f); // as the audio server and the capture convert it
    std::vector<int16_t> bursts = Timecode::blocks(0, 50);
    const auto pause = Timecode::silence(1);
    bursts.insert(bursts.end(), pause.begin(), pause.end());
    const auto second = Timecode::blocks(50, 50);
    bursts.insert(bursts.end(), second.begin(), second.end());

    const struct {
        const char* name;
        QByteArray audio;
        QString heard;
    } cases[] = {
        { "whole", track, "b600-799" },
        { "converted", pcm(converted), "b600-799" },
        { "cut anywhere at both ends", track.mid(2 * 1234, 2 * 50000), "b603-706" },
        { "a 20 ms chunk lost", track.left(2 * 30000) + track.mid(2 * 30480), "b600-662 b664-799" },
        { "a 20 ms chunk doubled", track.left(2 * 30000) + track.mid(2 * 29520), "b600-662 b662-799" },
        { "two samples lost", track.left(2 * 30000) + track.mid(2 * 30002), "b600-662 b663-799" },
        { "bursts between silence", pcm(bursts), "b0-49 b50-99" },
        { "silence only", pcm(Timecode::silence(1)), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Timecode::describe(c.audio), c.heard);
    }
}

// A stand-in service answering each piece of a stream names every block once, wherever the pieces
// are cut: between blocks, in a block's first half, at its middle or in its second half.
TEST(Timecode, PiecesCutAnywhereNameEveryBlockOnce)
{
    const QByteArray track = pcm(Timecode::blocks(0, 300));
    for (const int cut : { 0, 100, 240, 300, 479 }) {
        SCOPED_TRACE(cut);
        std::vector<Timecode::Stretch> named;
        int lastBlock = -1;
        qsizetype from = 0;
        for (const qsizetype end : { 100 * 480 + cut, 200 * 480 + cut, 300 * 480 }) {
            for (const auto& s : Timecode::stretchesSince(track.left(2 * end), from, lastBlock))
                named.push_back(s);
            from = 2 * end;
        }
        ASSERT_FALSE(named.empty());
        EXPECT_EQ(named.front().first, 0);
        EXPECT_EQ(named.back().last, 299);
        for (size_t i = 1; i < named.size(); ++i)
            EXPECT_EQ(named[i].first, named[i - 1].last + 1) << Timecode::describe(named).toStdString();
    }
}
