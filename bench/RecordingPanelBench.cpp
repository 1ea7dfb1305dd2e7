// The recording panel's costs: painting the waveform at 1440 px while recording, applying an update
// of a one-hour two-source live transcript (about 1,000 lines) as an append and as a full
// replacement, one update of a voice memo (a word more) at minute 1, 20 and 60 with its layout and
// repaint, and the CPU share of a visible recording panel fed with levels and transcript updates
// for 60 s (BRINVO_PANEL_BENCH_SECONDS shortens it). Offscreen unless a display is given.

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#if __has_include("UI/VoicePanel/PanelTranscript.h")
#include "UI/VoicePanel/PanelTranscript.h"
#define BRINVO_PANEL_SHOWS_NEWEST_PART 1
#endif
#include "UI/VoicePanel/WaveformView.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

double median(const std::vector<double>& samples) { return percentile(samples, 0.5); }

// An hour of conversation: lines alternating between the microphone and system audio.
LiveTranscript hourLongTranscript(int lines)
{
    LiveTranscript live;
    for (int i = 0; i < lines; ++i) {
        LiveTranscript::Entry entry;
        entry.source = i % 2 ? LiveTranscript::Source::system : LiveTranscript::Source::mic;
        entry.timestamp = i * 3600.0 / lines;
        entry.text = QStringLiteral("Line %1 of the meeting where we talk about the quarterly plan and the next steps.")
                         .arg(i);
        entry.isFinal = true;
        live.entries.append(entry);
    }
    return live;
}

// What the panel does with one update: the styled text it shows, into its view.
void showUpdate(const LiveTranscript& live, QTextEdit& view, VoiceRecordingPanelController::TranscriptViewState& state)
{
#ifdef BRINVO_PANEL_SHOWS_NEWEST_PART
    VoiceRecordingPanelController::applyTranscript(PanelTranscript::newestPart(live, state), view, state);
#else
    VoiceRecordingPanelController::applyTranscript(VoiceRecordingPanelController::renderTranscript(live), view, state);
#endif
}

// A dictation of so many minutes: 2.5 words a second, a line closed by a pause every 10 s, the
// newest line still streaming.
LiveTranscript memoOfMinutes(int minutes)
{
    LiveTranscript live;
    const int words = minutes * 150;
    for (int i = 0; i < words; ++i) {
        if (i % 25 == 0)
            live.entries.append({ LiveTranscript::Source::mic, i / 2.5, QString(), false });
        LiveTranscript::Entry& line = live.entries.last();
        line.text += (line.text.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("word%1").arg(i % 997);
    }
    for (qsizetype i = 0; i + 1 < live.entries.size(); ++i)
        live.entries[i].isFinal = true;
    return live;
}

// One update of a memo at minute 1, 20 and 60: a word more on the streaming line, shown with its
// layout and repaint.
void benchMemoUpdates()
{
    std::vector<std::pair<int, double>> medians;
    for (const int minute : { 1, 20, 60 }) {
        LiveTranscript live = memoOfMinutes(minute);
        QTextEdit view;
        view.resize(456, 96);
        view.show();
        VoiceRecordingPanelController::TranscriptViewState state;
        showUpdate(live, view, state);
        for (int i = 0; i < 100; ++i)
            QCoreApplication::processEvents();
        std::vector<double> times;
        for (int i = 0; i < 300; ++i) {
            live.entries.last().text += QStringLiteral(" more%1").arg(i);
            const double start = nowMs();
            showUpdate(live, view, state);
            QCoreApplication::processEvents();
            times.push_back(nowMs() - start);
        }
        medians.emplace_back(minute, median(times));
        std::printf("memo update at minute %d (%lld characters): median %.3f ms, p99 %.3f ms\n", minute,
            qlonglong(VoiceRecordingPanelController::transcriptPlainText(live).size()), median(times),
            percentile(times, 0.99));
    }
    const double ratio = medians.back().second / medians.front().second;
    std::printf("memo update, minute 60 against minute 1: %.2f times (target <= 1.5: %s)\n", ratio,
        ratio <= 1.5 ? "met" : "MISSED");
}

void benchWaveform()
{
    WaveformView view;
    view.setMode(WaveformView::Mode::recording);
    for (int i = 0; i < WaveformView::maxSamples; ++i) {
        view.appendLevel(float(0.5 + 0.5 * std::sin(i * 0.3)));
        view.appendSystemLevel(float(0.5 + 0.5 * std::cos(i * 0.2)));
    }
    QImage image(1440, 36, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
        const double start = nowMs();
        QPainter painter(&image);
        painter.translate(0, image.height());
        painter.scale(1, -1);
        view.draw(painter, QRectF(0, 0, image.width(), image.height()));
        painter.end();
        times.push_back(nowMs() - start);
    }
    std::printf("waveform paint, 1440 px, recording: median %.3f ms, p99 %.3f ms (target p99 <= 2 ms)\n",
        median(times), percentile(times, 0.99));
}

void benchTranscript()
{
    const LiveTranscript base = hourLongTranscript(1000);
    QTextEdit view;
    view.resize(456, 96);
    view.show();
    VoiceRecordingPanelController::TranscriptViewState last;
    const auto settle = [] {
        for (int i = 0; i < 100; ++i)
            QCoreApplication::processEvents();
    };

    // Full replacement: the shown text is no longer a prefix (an earlier line was edited). The
    // update itself (render and apply), then the rest of the layout, which runs in later steps.
    std::vector<double> replace, replaceLayout;
    for (int i = 0; i < 60; ++i) {
        LiveTranscript edited = base;
#ifdef BRINVO_PANEL_SHOWS_NEWEST_PART
        // The view holds the newest lines: one of the first it shows is edited.
        edited.entries[last.firstLine + i % 2].text += QStringLiteral(" (edited %1)").arg(i);
#else
        edited.entries[i % 10].text += QStringLiteral(" (edited %1)").arg(i);
#endif
        const double start = nowMs();
        showUpdate(edited, view, last);
        replace.push_back(nowMs() - start);
        const double layoutStart = nowMs();
        settle();
        replaceLayout.push_back(nowMs() - layoutStart);
    }

    // A completed utterance that rewords the newest line: replaced from there on, in place.
    std::vector<double> reword;
    LiveTranscript streaming = base;
    for (int i = 0; i < 60; ++i) {
        streaming.entries.last().text = QStringLiteral("Streaming words, take %1 of the newest line.").arg(i);
        showUpdate(streaming, view, last);
        settle();
        LiveTranscript completed = streaming;
        completed.entries.last().text = QStringLiteral("Completed words, take %1 of the newest line.").arg(i);
        const double start = nowMs();
        showUpdate(completed, view, last);
        QCoreApplication::processEvents();
        reword.push_back(nowMs() - start);
    }

    // Append: the newest line grows by a word per update; the update, then its repaint.
    std::vector<double> append, repaint;
    LiveTranscript growing = base;
    showUpdate(growing, view, last);
    settle();
    for (int i = 0; i < 200; ++i) {
        growing.entries.last().text += QStringLiteral(" word%1").arg(i);
        const double start = nowMs();
        showUpdate(growing, view, last);
        append.push_back(nowMs() - start);
        const double paintStart = nowMs();
        QCoreApplication::processEvents();
        repaint.push_back(nowMs() - paintStart);
    }
    std::printf("transcript update, 1,000 lines: append median %.3f ms, p99 %.3f ms (target <= 1 ms);"
                " the repaint after it median %.3f ms\n",
        median(append), percentile(append, 0.99), median(repaint));
    std::printf("transcript update, 1,000 lines: full replacement median %.3f ms, p99 %.3f ms (target p99 <= 16 ms);"
                " the stepwise layout after it median %.3f ms in total\n",
        median(replace), percentile(replace, 0.99), median(replaceLayout));
    std::printf("transcript update, 1,000 lines: the newest line reworded (replaced in place, with its repaint)"
                " median %.3f ms, p99 %.3f ms\n",
        median(reword), percentile(reword, 0.99));
}

// A visible panel in a Live AI recording: levels of both sources at 50 per second, a transcript
// update five times a second, the waveform and timer clocks running.
void benchVisiblePanel(double seconds)
{
    auto& service = VoiceTranscriptionService::shared();
    VoiceRecordingPanelController controller(service, Clock::system());
    controller.setup();
    controller.selectCaptureMode(Settings::CaptureMode::liveAI);
    controller.show();
    controller.waveformView()->setMode(WaveformView::Mode::recording);

    LiveTranscript live = hourLongTranscript(200);
    int tick = 0;
    QTimer levels;
    QObject::connect(&levels, &QTimer::timeout, [&] {
        ++tick;
        if (service.audioLevelCallback)
            service.audioLevelCallback(float(0.3 + 0.2 * std::sin(tick * 0.1)));
        if (service.systemAudioLevelCallback)
            service.systemAudioLevelCallback(float(0.2 + 0.2 * std::cos(tick * 0.07)));
        if (tick % 10 == 0 && service.onTranscriptUpdate) {
            live.entries.last().text += QStringLiteral(" more");
            service.onTranscriptUpdate(live);
        }
    });
    levels.start(20);

    QCoreApplication::processEvents();
    const double cpuStart = processCpuSeconds();
    const double wallStart = nowMs();
    QTimer::singleShot(int(seconds * 1000), qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = (nowMs() - wallStart) / 1000;
    std::printf("visible recording panel over %.0f s: %.2f %% of one core (target <= 3 %%)\n", wall, 100 * cpu / wall);
    levels.stop();
    controller.hide();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);

    benchWaveform();
    benchTranscript();
    benchMemoUpdates();
    const double seconds = qEnvironmentVariableIsSet("BRINVO_PANEL_BENCH_SECONDS")
        ? qEnvironmentVariable("BRINVO_PANEL_BENCH_SECONDS").toDouble()
        : 60.0;
    benchVisiblePanel(seconds);

    Settings::setShared(nullptr);
    return 0;
}
