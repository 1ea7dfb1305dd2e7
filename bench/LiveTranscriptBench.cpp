// Times one streamed delta while the words shown wait to be replaced by the answer to audio sent
// again (a reconnect or a hand-over): a memo with 250 and with 4,000 words shown, cut into lines by
// a pause every 40 words, its journal on a real file, then the first 200 deltas of the answer, one
// word each, through the memo's addDelta as the coordinator feeds it (target: the figure per delta
// is independent of the words shown, 4,000 words within 1.5 times 250). Also prints the delta that
// makes the answer replace the words shown (the rest of the answer at once), which costs what the
// words shown do, once.

#include "ManualClock.h"

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr auto kMic = RealtimeTranscriptionSource::mic;
constexpr int wordsPerLine = 40;
constexpr int measuredDeltas = 200;

double nowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString word(int i)
{
    return QStringLiteral(" word%1").arg(i % 1000);
}

struct Figures {
    double median = 0;
    double p99 = 0;
    double replacing = 0; // the delta that replaced the words shown, median over the rounds
};

Figures measure(int shownWords, int rounds)
{
    std::vector<double> waiting, replacing;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir dir;
        ManualClock clock;
        MemoLanding::Memo memo;
        memo.journal = std::make_unique<TranscriptJournal>(clock);
        memo.journal->begin(dir.filePath(QStringLiteral("veskel-recording-BENCH.wav")), clock.now());
        for (int i = 0; i < shownWords; ++i) {
            clock.advance(i % wordsPerLine == 0 && i > 0 ? 2.5 : 0.4); // a pause closes the line
            memo.addDelta(word(i), kMic, clock.monotonicNow(), clock.monotonicNow());
        }
        clock.advance(1);
        LiveTranscript::replaceStreamedOnNextAnswer(kMic, memo.tracking);
        for (int i = 0; i < measuredDeltas; ++i) {
            clock.advance(0.05);
            const double start = nowUs();
            memo.addDelta(word(i), kMic, clock.monotonicNow(), clock.monotonicNow());
            waiting.push_back(nowUs() - start);
        }
        // The rest of the answer in one delta: it holds as many words as shown and replaces them.
        QString rest;
        for (int i = measuredDeltas; i < shownWords; ++i)
            rest += word(i);
        clock.advance(0.05);
        const double start = nowUs();
        memo.addDelta(rest, kMic, clock.monotonicNow(), clock.monotonicNow());
        replacing.push_back(nowUs() - start);
        QString answer;
        for (int i = 0; i < shownWords; ++i)
            answer += word(i);
        if (memo.tracking.awaitingReplacement.contains(kMic) || memo.text() != answer.trimmed())
            std::printf("the answer did not replace the words shown\n");
        memo.journal->discard();
    }
    std::sort(waiting.begin(), waiting.end());
    std::sort(replacing.begin(), replacing.end());
    return { waiting[waiting.size() / 2], waiting[std::min(waiting.size() - 1, waiting.size() * 99 / 100)],
        replacing.empty() ? 0 : replacing[replacing.size() / 2] };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Figures few = measure(250, 20);
    const Figures many = measure(4000, 5);
    for (const auto& [words, f] : { std::pair { 250, few }, std::pair { 4000, many } })
        std::printf("per delta while %4d words shown wait for their replacement: median %8.2f µs, p99 %8.2f µs;"
                    " the replacing delta %9.2f µs\n",
            words, f.median, f.p99, f.replacing);
    const double ratio = many.median / few.median;
    std::printf("per delta, 4,000 words shown against 250: %.2f times (target <= 1.5: %s)\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    return 0;
}
