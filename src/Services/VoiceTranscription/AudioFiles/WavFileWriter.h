#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

// The WAV spool of one audio source of a recording: a 44-byte PCM header followed by the samples as
// appended. The file is created exclusively with mode 0600 as "veskel-recording-<UUID>.wav"; a
// system-audio spool is named after its session's microphone spool, "veskel-recording-<UUID>-system.wav",
// so that the launch's recovery can put a killed meeting back together. Its
// two size fields are brought up to date at least once per second of audio, so a spool left behind
// by a killed process is a playable WAV of what was captured.
//
// Appends come from the writer queue while the owner tops up, finishes and cancels on the main
// thread; the calls are serialised inside. After finish() or cancel() every append is ignored.
// The first failed write (full disk) or reaching the 32-bit size limit truncates the file back to
// what was counted, is logged once, sets writeFailure() and makes the spool refuse later appends.
class WavFileWriter {
public:
    class Error : public std::runtime_error {
    public:
        explicit Error(const QString& message)
            : std::runtime_error(message.toStdString())
        {
        }
        QString message() const { return QString::fromStdString(what()); }
    };

    static constexpr int headerSize = 44;
    static constexpr int bitsPerSample = 16;
    // The most sample bytes the 32-bit RIFF size can describe: 2^32 - 1 - 36.
    static constexpr qint64 maxDataByteCount = 4'294'967'259LL;
    static constexpr qint64 silenceBlockSamples = 48000;
    static constexpr qint64 mixChunkBytes = 65536;

    // A mix is written under a hidden temporary name ".veskel-mix-<UUID>.wav" and only gets a spool
    // name once it is whole.
    enum class Source { microphone, system, mix };

    // Creates the spool in directory and writes its header. A system spool takes the name of
    // microphoneSpool (its session's) plus "-system", or a new UUID when there is none or that
    // name is taken. Throws Error; a failed initializer leaves no file behind.
    WavFileWriter(int sampleRate, int channels, const QString& directory, Source source = Source::microphone,
        const QString& microphoneSpool = {});
    ~WavFileWriter(); // closes the handle and leaves the file as it stands

    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    void append(const QByteArray& data);
    void append(const char* data, qsizetype size);
    // sampleCount zero-valued 16-bit samples, in blocks of at most 48,000.
    void appendSilence(qint64 sampleCount);
    // Rewrites the header with the final sizes and closes the file; answers fileURL(). A second
    // call writes nothing. Throws Error; the writer is finished either way.
    QString finish();
    // Closes and deletes the file; nothing after finish().
    void cancel();

    const QString& fileURL() const { return m_path; }
    qint64 dataByteCount() const { return m_dataByteCount.load(std::memory_order_relaxed); }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    bool isFinished() const;
    bool writeFailure() const { return m_writeFailure.load(std::memory_order_relaxed); }

    // Sums two finished spools sample by sample (saturating) into a new mono spool in directory;
    // the output has the longer input's length. It is written under a temporary name and renamed
    // to a spool name when whole, so a mix cut short by a kill is never taken for a recording.
    // Throws Error when an input cannot be opened or read or the output cannot be written; a
    // failed mix leaves no output file.
    static QString mixMono(const QString& first, const QString& second, int sampleRate, const QString& directory);
    static QByteArray header(qint64 dataByteCount, int sampleRate, int channels, int bitsPerSample = 16);
    static QByteArray mixChunks(const QByteArray& a, const QByteArray& b);
    // The sample rate a 44-byte header names when it is the header this class writes (16-bit mono
    // PCM at a rate from 1 to maxSampleRate, consistent byte rate and block size; its two size
    // fields may hold anything); nothing for any other bytes.
    static std::optional<int> spoolSampleRate(const QByteArray& header);
    static constexpr int maxSampleRate = 768000;

    // "veskel-recording-" + upper-case UUID + ".wav".
    static QString newFileName();
    // The system spool's name for a microphone spool's name (a new one for an empty name).
    static QString systemFileName(const QString& microphoneFileName);
    static constexpr char systemNameEnding[] = "-system.wav";
    // The name pattern of a mix still being written.
    static constexpr char partialMixPattern[] = ".veskel-mix-*.wav";

private:
    void appendLocked(const char* data, qsizetype size);
    bool writeSizesLocked();
    void failLocked(const QString& reason);

    mutable std::mutex m_mutex;
    QString m_path;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_fd = -1;
    bool m_isFinished = false;
    std::atomic<qint64> m_dataByteCount { 0 };
    std::atomic<bool> m_writeFailure { false };
    qint64 m_sizesWrittenAt = 0; // dataByteCount the header's size fields describe
};
