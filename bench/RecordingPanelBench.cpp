// The recording panel's costs: painting the waveform at 1440 px while recording, applying an update
// of a one-hour two-source live transcript (about 1,000 lines) as an append and as a full
// replacement, and the CPU share of a visible recording panel fed with levels and transcript
// updates for 60 s (BRINVO_PANEL_BENCH_SECONDS shortens it). Offscreen unless a display is given.

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/LiveTranscript.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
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
        edited.entries[i % 10].text += QStringLiteral(" (edited %1)").arg(i);
        const double start = nowMs();
        VoiceRecordingPanelController::applyTranscript(
            VoiceRecordingPanelController::renderTranscript(edited), view, last);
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
        VoiceRecordingPanelController::applyTranscript(VoiceRecordingPanelController::renderTranscript(streaming), view, last);
        settle();
        LiveTranscript completed = streaming;
        completed.entries.last().text = QStringLiteral("Completed words, take %1 of the newest line.").arg(i);
        const double start = nowMs();
        VoiceRecordingPanelController::applyTranscript(
            VoiceRecordingPanelController::renderTranscript(completed), view, last);
        QCoreApplication::processEvents();
        reword.push_back(nowMs() - start);
    }

    // Append: the newest line grows by a word per update; the update, then its repaint.
    std::vector<double> append, render, repaint;
    LiveTranscript growing = base;
    VoiceRecordingPanelController::applyTranscript(VoiceRecordingPanelController::renderTranscript(growing), view, last);
    settle();
    for (int i = 0; i < 200; ++i) {
        growing.entries.last().text += QStringLiteral(" word%1").arg(i);
        const double start = nowMs();
        const StyledText text = VoiceRecordingPanelController::renderTranscript(growing);
        render.push_back(nowMs() - start);
        VoiceRecordingPanelController::applyTranscript(text, view, last);
        append.push_back(nowMs() - start);
        const double paintStart = nowMs();
        QCoreApplication::processEvents();
        repaint.push_back(nowMs() - paintStart);
    }
    std::printf("transcript update, 1,000 lines: append median %.3f ms, p99 %.3f ms (target <= 1 ms);"
                " of it rendering the styled text median %.3f ms; the repaint after it median %.3f ms\n",
        median(append), percentile(append, 0.99), median(render), median(repaint));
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
    const double seconds = qEnvironmentVariableIsSet("BRINVO_PANEL_BENCH_SECONDS")
        ? qEnvironmentVariable("BRINVO_PANEL_BENCH_SECONDS").toDouble()
        : 60.0;
    benchVisiblePanel(seconds);

    Settings::setShared(nullptr);
    return 0;
}
