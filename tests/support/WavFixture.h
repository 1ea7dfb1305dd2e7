#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// Writing test recordings: 16-bit PCM WAV files and generated signals.
namespace WavFixture {

bool write(const QString& path, const std::vector<int16_t>& samples, int sampleRate, int channels = 1);

// The data size that a file's 44-byte header states; -1 when it is shorter than a header.
qint64 headerDataBytes(const QByteArray& wav);

std::vector<int16_t> sine(double seconds, int sampleRate, double frequency = 440.0, int channels = 1);

// Voiced syllables (a pitch-varying harmonic tone with formant-like partials) at about four per
// second, separated by pauses and breath noise, as a stand-in for speech.
std::vector<int16_t> speechLike(double seconds, int sampleRate);

} // namespace WavFixture
