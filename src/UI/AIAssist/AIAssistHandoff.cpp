/*
 * Hands a question to the assist in one of two ways. With no window attached, it asks on the main
 * thread. With a window attached, a worker thread captures the window as a JPEG and posts the
 * result back to the main thread. Each hand-off takes a new generation number, and the deliver
 * step asks only if this object still exists and no later hand-off has started. When the capture
 * fails, the chip text changes to say so, and so does the no-transcript prompt.
 */
#include "UI/AIAssist/AIAssistHandoff.h"

#include "Foundation/MainThread.h"
#include "UI/AIAssist/AIAssistWindowController.h"

#include <QPointer>
#include <QtConcurrent>

AIAssistHandoff::AIAssistHandoff(std::shared_ptr<WindowScreenshotService> service, Ask ask, QObject* parent)
    : QObject(parent)
    , m_service(service ? std::move(service) : std::make_shared<WindowScreenshotService>())
    , m_ask(std::move(ask))
{
    // With no ask given, questions go to the shared controller's askAI, always with an empty
    // thumbnail.
    if (!m_ask) {
        m_ask = [](const QString& prompt, const std::optional<QByteArray>& image, const std::optional<QString>& summary,
                    const std::optional<QString>& prefix, const std::optional<QDateTime>& startedAt) {
            AIAssistWindowController::shared().askAI(prompt, image, summary, QImage(), prefix, startedAt);
        };
    }
}

QString AIAssistHandoff::summary(const CapturableWindow& window)
{
    return window.appName + QStringLiteral(" — ") + window.title;
}

QString AIAssistHandoff::noTranscriptInstruction()
{
    return QStringLiteral("No transcript was provided. Use the attached screenshot as the primary context and help the user with what is visible.");
}

QString AIAssistHandoff::noScreenshotInstruction()
{
    return QStringLiteral("No transcript was provided, and the screenshot of the window the user attached could not be taken "
                          "(the window may be closed, minimized or off the screen). Tell the user briefly that there is "
                          "nothing to look at yet and that they can pick the window again.");
}

QString AIAssistHandoff::notCapturedSummary(const CapturableWindow& window)
{
    return QStringLiteral("Not captured: ") + summary(window);
}

void AIAssistHandoff::handoff(Request request)
{
    // Example: hand-off A takes 1 and starts capturing, then hand-off B takes 2. When A's capture
    // returns, 2 ≠ 1, so A ends without asking.
    const quint64 generation = ++m_generation;
    QPointer<AIAssistHandoff> self = this;
    auto deliver = [self, generation, request](std::optional<QByteArray> image) {
        if (!self || self->m_generation != generation)
            return;
        std::optional<QString> summary;
        QString prompt = request.prompt;
        if (request.window && image) {
            summary = AIAssistHandoff::summary(*request.window);
        } else if (request.window) {
            // Nothing could be captured: the chip and the question must not pretend otherwise.
            summary = notCapturedSummary(*request.window);
            if (prompt == noTranscriptInstruction())
                prompt = noScreenshotInstruction();
        }
        self->m_ask(prompt, image, summary, request.customPromptPrefix, request.recordingStartedAt);
    };
    if (!request.window) {
        MainThread::post([deliver] { deliver(std::nullopt); });
        return;
    }
    // These copies are for the worker, so it never touches this object. The shared pointer keeps
    // the service alive through the capture.
    std::shared_ptr<WindowScreenshotService> service = m_service;
    const CapturableWindow window = *request.window;
    (void)QtConcurrent::run([service, window, deliver] {
        std::optional<QByteArray> image = service->captureWindowAsJPEG(window, screenshotQuality, 1);
        MainThread::post([deliver, image = std::move(image)] { deliver(image); });
    });
}
