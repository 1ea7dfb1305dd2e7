#pragma once

#include "Services/WindowScreenshotService.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Hands a question to the AI assist: captures the attached window off the main thread (only while
// it is still the window that was picked), then asks on the main thread. A newer hand-off makes
// every older one still capturing end without asking.
class AIAssistHandoff : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString prompt;
        std::optional<QString> customPromptPrefix;
        std::optional<CapturableWindow> window;
        std::optional<QDateTime> recordingStartedAt;
    };
    // Receives what AIAssistWindowController::askAI takes (never a thumbnail).
    using Ask = std::function<void(const QString& prompt, const std::optional<QByteArray>& imageData,
        const std::optional<QString>& attachedWindowSummary, const std::optional<QString>& customPromptPrefix,
        const std::optional<QDateTime>& recordingStartedAt)>;

    // Empty arguments: a new WindowScreenshotService, and AIAssistWindowController::shared().askAI.
    explicit AIAssistHandoff(std::shared_ptr<WindowScreenshotService> service = {}, Ask ask = {}, QObject* parent = nullptr);

    void handoff(Request request);
    quint64 generation() const { return m_generation; }

    // The attachment chip's text: application name, " — ", window title.
    static QString summary(const CapturableWindow& window);

    // Sent as the prompt when there is no transcript but a window is attached.
    static QString noTranscriptInstruction();
    // Sent instead of that when the attached window could not be captured.
    static QString noScreenshotInstruction();
    // The chip's text for an attached window that could not be captured.
    static QString notCapturedSummary(const CapturableWindow& window);
    static constexpr double screenshotQuality = 0.7;

private:
    std::shared_ptr<WindowScreenshotService> m_service;
    Ask m_ask;
    quint64 m_generation = 0;
};
