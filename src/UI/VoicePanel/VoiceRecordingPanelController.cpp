#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include "Foundation/NotificationCenter.h"
#include "Services/AppDetector.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

VoiceRecordingPanelController& VoiceRecordingPanelController::shared()
{
    static auto* controller = new VoiceRecordingPanelController();
    return *controller;
}

void VoiceRecordingPanelController::setup()
{
    if (m_window)
        return;
    auto* window = new QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setWindowTitle(QStringLiteral("Brinvo Recording"));
    auto* layout = new QVBoxLayout(window);
    m_status = new QLabel(window);
    layout->addWidget(m_status);
    window->resize(360, 80);
    m_window = window;

    VoiceTranscriptionService::shared().onStateChange = [this](const VoiceTranscriptionService::State& state) {
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::voiceRecordingStateDidChange));
        coordinatorStateChanged(state);
    };
}

void VoiceRecordingPanelController::startRecording(std::optional<Settings::CaptureMode> mode, FinalizeIntent intent)
{
    const Settings::CaptureMode chosen = mode.value_or(Settings::shared().captureMode());
    captureFrontmostApp();
    m_pendingFinalizeIntent = intent;
    if (m_status)
        m_status->clear();
    VoiceTranscriptionService::shared().startRecording(chosen);
    show();
}

void VoiceRecordingPanelController::show()
{
    if (!m_window)
        return;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        m_window->move(area.center().x() - m_window->width() / 2, area.bottom() - m_window->height() - 40);
    }
    m_window->show();
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::voiceRecordingPanelVisibilityDidChange));
}

void VoiceRecordingPanelController::hideKeepingRecording()
{
    hidePanel();
}

void VoiceRecordingPanelController::hidePanel()
{
    if (!m_window || !m_window->isVisible())
        return;
    m_window->hide();
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::voiceRecordingPanelVisibilityDidChange));
}

void VoiceRecordingPanelController::stopRecording()
{
    const FinalizeIntent intent = m_pendingFinalizeIntent;
    m_pendingFinalizeIntent = FinalizeIntent::paste;
    VoiceTranscriptionService::shared().stopAndTranscribe(intent);
}

void VoiceRecordingPanelController::stopAndPasteHere()
{
    auto& coordinator = VoiceTranscriptionService::shared();
    if (coordinator.state().kind != VoiceTranscriptionService::State::Kind::recording
        || coordinator.captureMode() != Settings::CaptureMode::voiceMemo)
        return;
    captureFrontmostApp();
    coordinator.stopAndTranscribe(FinalizeIntent::paste);
}

bool VoiceRecordingPanelController::isPanelVisible() const
{
    return m_window && m_window->isVisible();
}

void VoiceRecordingPanelController::coordinatorStateChanged(const VoiceTranscriptionService::State& state)
{
    using Kind = VoiceTranscriptionService::State::Kind;
    if (m_status) {
        switch (state.kind) {
        case Kind::recording: m_status->setText(QStringLiteral("Recording…")); break;
        case Kind::transcribing: m_status->setText(QStringLiteral("Transcribing…")); break;
        case Kind::completed:
        case Kind::error: m_status->setText(state.text); break;
        case Kind::idle: m_status->clear(); break;
        }
    }
    if (state.kind == Kind::idle || state.kind == Kind::transcribing)
        hidePanel();
    // A failed session is shown for a moment, then abandoned so the next start is clean.
    if (state.kind == Kind::error) {
        QTimer::singleShot(5000, this, [] {
            auto& coordinator = VoiceTranscriptionService::shared();
            if (coordinator.state().kind == Kind::error)
                coordinator.cancel();
        });
    }
}

void VoiceRecordingPanelController::captureFrontmostApp()
{
    AppDetector::shared().captureCurrentApp();
}
