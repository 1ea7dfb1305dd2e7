/*
 * Creates the session's WAV spools and decides their fate at the end, while the router holds them
 * during capture. Spools are mono at the router's sample rate, in the configured folder or the
 * app's spool folder. Each end path first takes both spools from the router, so no chunk lands in
 * a spool after it is cancelled, held or finished. The system spool is made on demand and padded
 * with silence by a task on the recorder's writer queue, so padding and chunks stay in order.
 */
#include "Services/VoiceTranscription/Session/SessionSpools.h"

#include "Foundation/Clock.h"
#include "Foundation/SerialQueue.h"
#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/AppPaths.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcSessionSpools, "VoiceTranscription")

namespace {

// Using the router's rate keeps the padding's sample counts in the same unit as the chunks it
// writes.
constexpr int spoolSampleRate = SessionAudioRouter::sampleRate;

void log(const QString& message)
{
    qCInfo(lcSessionSpools).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

} // namespace

SessionSpools::SessionSpools(QString folder, Clock& clock, std::shared_ptr<SessionAudioRouter> router,
    VoiceTranscriptionRecorder& recorder, MemoLanding::Memo& memo)
    : m_folder(std::move(folder))
    , m_clock(clock)
    , m_router(std::move(router))
    , m_recorder(recorder)
    , m_memo(memo)
{
}

QString SessionSpools::spoolDirectory() const
{
    return m_folder.isEmpty() ? AppPaths::spoolFolder() : m_folder;
}

SessionSpools::Spool SessionSpools::makeSpool() const
{
    return std::make_shared<WavFileWriter>(spoolSampleRate, 1, spoolDirectory());
}

std::pair<SessionSpools::Spool, SessionSpools::Spool> SessionSpools::takeSpools()
{
    return m_router->takeSpools();
}

void SessionSpools::cancelSpools()
{
    auto [mic, system] = takeSpools();
    if (mic)
        mic->cancel();
    if (system)
        system->cancel();
    // Moving the held spool out leaves the memo empty rather than pointing at a cancelled writer.
    if (auto stopped = std::move(m_memo.spool))
        stopped->cancel();
}

void SessionSpools::holdSpoolForTranscript()
{
    auto [mic, system] = takeSpools();
    if (system)
        system->cancel();
    // The memo now holds the microphone spool just taken, which may be null; a spool it held
    // before is replaced and cancelled.
    if (auto earlier = std::exchange(m_memo.spool, std::move(mic)))
        earlier->cancel();
}

void SessionSpools::takeMemoAudio()
{
    // With true, system audio still waiting for the microphone's first chunk is written to the
    // system spool before it is taken.
    auto [recording, system] = m_router->takeSpools(true);
    // A spool already held in the memo wins; the one just taken is cancelled.
    if (!m_memo.spool)
        m_memo.spool = std::move(recording);
    else if (recording)
        recording->cancel();
    m_memo.systemSpool = std::move(system);
}

bool SessionSpools::ensureSystemWavWriter(bool recordingStarted)
{
    // Example: 2.5 s after the start, 2.5 × 24000 gives 60000 samples; the cast drops any fraction
    // of a sample.
    const qint64 expected = recordingStarted
        ? qint64((m_clock.monotonicNow() - m_memo.startedMonotonic) * spoolSampleRate)
        : 0;
    Spool spool = m_router->systemSpool();
    if (!spool) {
        try {
            spool = std::make_shared<WavFileWriter>(spoolSampleRate, 1, spoolDirectory(), WavFileWriter::Source::system,
                m_router->micSpoolPath());
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to create system WAV writer: ") + QString::fromUtf8(e.what()));
            return false;
        }
        m_router->setSystemSpool(spool);
    }
    // The silence that brings the spool up to the recording's length is written on the writer
    // queue, in order with the chunks.
    m_recorder.flushChunks();
    // The task holds its own copies of the router and spool pointers, so both live until it runs;
    // the router pads only while the spool is still the session's.
    m_recorder.writingQueue().async([router = m_router, spool, expected] { router->padSystemSpool(spool, expected); });
    return true;
}

bool SessionSpools::hasMeetingSpool() const
{
    return m_router->hasSystemSpool();
}

void SessionSpools::keepForRecovery(const std::pair<Spool, Spool>& spools)
{
    // Finished, they are whole WAV files; the next launch moves them to the Recordings folder.
    for (const auto& spool : { spools.first, spools.second }) {
        if (!spool)
            continue;
        // Each spool is finished on its own, so a failure on one is logged and the other is still
        // finished.
        try {
            spool->finish();
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to finish WAV file at quit: ") + QString::fromUtf8(e.what()));
        }
    }
}
