// Times what the transcript journal adds to each streamed delta: a 60-minute memo streamed as one
// item (a model without server VAD completes nothing before the stop), 20 deltas a second, through
// the memo's addDelta with its journal on a real file (target: median <= 20 µs, p99 <= 200 µs per
// delta; a word in minute 60 costs what one in minute 1 does, within 1.5 times), and what the file
// grows to against the words it holds (target: at most 4 times).

#include "ManualClock.h"

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double nowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    ManualClock clock;
    MemoLanding::Memo memo;
    memo.journal = std::make_unique<TranscriptJournal>(clock);
    memo.journal->begin(dir.filePath(QStringLiteral("veskel-recording-BENCH.wav")), clock.now());

    constexpr int seconds = 60 * 60;
    constexpr int perSecond = 20;
    std::vector<double> us;
    us.reserve(seconds * perSecond);
    for (int i = 0; i < seconds * perSecond; ++i) {
        const QString delta = QStringLiteral(" word%1").arg(i % 1000);
        const double start = nowUs();
        memo.addDelta(delta, RealtimeTranscriptionSource::mic, clock.monotonicNow(), clock.monotonicNow());
        us.push_back(nowUs() - start);
        clock.advance(1.0 / perSecond);
    }
    clock.advance(1);
    const QString path = memo.journal->path();
    memo.journal->begin({}, 0); // let go, so that it can be read
    const double text = double(memo.text().toUtf8().size());
    const double file = double(QFileInfo(path).size());
    const bool whole = TranscriptJournal::read(path).text == memo.text();

    const auto minuteMedian = [&](int minute) {
        std::vector<double> in(us.begin() + (minute - 1) * 60 * perSecond, us.begin() + minute * 60 * perSecond);
        std::sort(in.begin(), in.end());
        return in[in.size() / 2];
    };
    const double m1 = minuteMedian(1), m20 = minuteMedian(20), m60 = minuteMedian(60);
    std::printf("per delta in minute 1 / 20 / 60   median %7.2f / %7.2f / %7.2f µs  (target minute 60 <= 1.5 times minute 1: %s)\n",
        m1, m20, m60, m60 <= 1.5 * m1 ? "met" : "MISSED");
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double p99 = us[us.size() * 99 / 100];
    std::printf("per delta, journal included        median %7.2f µs  p99 %7.2f µs  max %8.2f µs  (target median <= 20, p99 <= 200: %s)\n",
        median, p99, us.back(), median <= 20 && p99 <= 200 ? "met" : "MISSED");
    std::printf("journal %.0f KB for %.0f KB of words: %.2f times  (target <= 4: %s); read back whole: %s\n", file / 1024,
        text / 1024, file / text, file <= 4 * text ? "met" : "MISSED", whole ? "yes" : "NO");
    QFile::remove(path);
    return 0;
}
