/*
 * Builds the canonical 44-byte PCM WAV header in little-endian order with put16 and put32 and
 * writes it ahead of the samples. headerDataBytes reads the data size back from that layout. The
 * remaining functions generate signals to write: a sine repeated on every channel, and seeded
 * voiced syllables with noisy gaps.
 */
#include "WavFixture.h"

#include <QFile>
#include <QtEndian>

#include <cmath>
#include <random>

namespace {

void put16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

void put32(QByteArray& b, quint32 v)
{
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}

} // namespace

namespace WavFixture {

bool write(const QString& path, const std::vector<int16_t>& samples, int sampleRate, int channels)
{
    const quint32 dataBytes = quint32(samples.size() * 2);
    QByteArray header;
    header.append("RIFF");
    // The RIFF size counts what follows its own eight bytes: 44 - 8 = 36, plus the data.
    put32(header, 36 + dataBytes);
    header.append("WAVEfmt ");
    // 16 is the size of a PCM fmt chunk, and format 1 after it is integer PCM.
    put32(header, 16);
    put16(header, 1);
    put16(header, quint16(channels));
    put32(header, quint32(sampleRate));
    // For 16-bit samples, 24000 Hz mono gives 48000 bytes a second and 2 bytes a frame.
    put32(header, quint32(sampleRate * channels * 2));
    put16(header, quint16(channels * 2));
    put16(header, 16);
    header.append("data");
    put32(header, dataBytes);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(header);
    // True only when every data byte was written.
    return f.write(reinterpret_cast<const char*>(samples.data()), qint64(dataBytes)) == qint64(dataBytes);
}

qint64 headerDataBytes(const QByteArray& wav)
{
    // Offset 40 is the data chunk's size field in the layout write produces.
    return wav.size() < 44 ? -1 : qint64(qFromLittleEndian<quint32>(wav.constData() + 40));
}

std::vector<int16_t> sine(double seconds, int sampleRate, double frequency, int channels)
{
    const size_t frames = size_t(std::llround(seconds * sampleRate));
    std::vector<int16_t> out(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        // Peak 12000; the same value goes to every channel of the frame, interleaved.
        const auto v = int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * frequency * double(i) / sampleRate)));
        for (int c = 0; c < channels; ++c)
            out[i * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

std::vector<int16_t> speechLike(double seconds, int sampleRate)
{
    const size_t n = size_t(std::llround(seconds * sampleRate));
    std::vector<int16_t> out(n);
    // The fixed seed makes calls with equal arguments return equal samples.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    double phase = 0.0;
    size_t i = 0;
    while (i < n) {
        // One syllable of 120-300 ms, then a gap of 30-400 ms with faint breath noise.
        const size_t voiced = size_t((0.12 + 0.18 * uni(rng)) * sampleRate);
        const size_t gap = size_t((0.03 + 0.37 * uni(rng)) * sampleRate);
        // Pitch lies between 90 and 230 Hz and glides by up to 30 Hz either way over the syllable.
        const double pitch = 90.0 + 140.0 * uni(rng);
        const double glide = (uni(rng) - 0.5) * 60.0;
        const double formant1 = 300.0 + 600.0 * uni(rng);
        const double formant2 = 900.0 + 1500.0 * uni(rng);
        for (size_t k = 0; k < voiced && i < n; ++k, ++i) {
            const double t = double(k) / double(voiced);
            const double f0 = pitch + glide * t;
            phase += 2.0 * M_PI * f0 / sampleRate;
            double v = 0.0;
            for (int h = 1; h <= 12; ++h) {
                const double fh = f0 * h;
                // Each of 12 harmonics is loudest near formant1 (width 200 Hz) or, at 0.6, near
                // formant2 (width 300 Hz), with a 0.05 / h floor so none vanishes.
                const double gain = std::exp(-std::pow((fh - formant1) / 200.0, 2))
                    + 0.6 * std::exp(-std::pow((fh - formant2) / 300.0, 2)) + 0.05 / h;
                v += gain * std::sin(phase * h);
            }
            // Half a sine: the syllable rises from 0 and falls back to 0, peaking at its middle.
            const double envelope = std::sin(M_PI * t);
            out[i] = int16_t(std::clamp(6000.0 * envelope * v + 150.0 * noise(rng), -32767.0, 32767.0));
        }
        // Gap samples are noise with standard deviation 80.
        for (size_t k = 0; k < gap && i < n; ++k, ++i)
            out[i] = int16_t(std::clamp(80.0 * noise(rng), -32767.0, 32767.0));
    }
    return out;
}

} // namespace WavFixture
