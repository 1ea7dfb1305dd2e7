#pragma once

#include "Foundation/Clock.h"
#include "UI/Onboarding/OnboardingDemoPlayer.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFontMetrics;
class QLabel;
class QPushButton;
class FrameTicker;

// The wizard's live demo: a mock call window 680 wide in which the interviewer video plays, with an
// overlay like the program's own panel whose transcript follows the video's clock. From 12.1 s of
// playback Ask AI pulses; a click streams a fixed answer, then onAnswerComplete runs once. When the
// video is missing, fails or ends early, the transcript shows in full and Ask AI arms at once, so
// the wizard can always go on.
class OnboardingDemoView : public QWidget {
    Q_OBJECT
public:
    struct TimedWord {
        double time;
        const char* word;
    };
    static const std::vector<TimedWord>& line1();
    static const std::vector<TimedWord>& line2();
    static const QString& answer();

    static constexpr double kWindowWidth = 680;
    static constexpr double kPollInterval = 0.1;
    static constexpr double kArmTime = 12.1;
    static constexpr double kPulseDuration = 0.55, kPulseScale = 1.07;
    static constexpr double kPressDuration = 0.12, kPressScale = 0.92;
    static constexpr double kAnswerDelay = 0.35;
    static constexpr double kStreamInterval = 0.03;
    static constexpr int kStreamStep = 2;
    static constexpr double kVolume = 0.7;

    using PlayerFactory = std::function<std::unique_ptr<OnboardingDemoPlayer>()>;
    // Tests replace the player and the video resource; empty / null restore the defaults.
    static void setPlayerFactory(PlayerFactory factory);
    static void setVideoResource(const QString& resourcePath);

    explicit OnboardingDemoView(Clock& clock = Clock::shared(), QWidget* parent = nullptr);
    ~OnboardingDemoView() override;

    std::function<void()> onAnswerComplete;

    // Loads and plays the video and starts the transcript clock; once only.
    void start();
    // Pauses and drops the player and ends the answer stream; the texts stay.
    void stop();

    // The transcript at a playback time.
    void tick(double seconds);

    // For tests and the wizard.
    OnboardingDemoPlayer* player() const { return m_player.get(); }
    QLabel* transcriptLine1() const { return m_line1; }
    QLabel* transcriptLine2() const { return m_line2; }
    QPushButton* askButton() const;
    QWidget* answerBox() const { return m_answerBox; }
    QLabel* answerLabel() const { return m_answerLabel; }
    // The part of the answer streamed so far, as plain text.
    QString streamedAnswer() const;
    // The answer as the label shows it: each line indented by its leading spaces.
    static QString answerHtml(const QString& text, const QFontMetrics& metrics);
    bool isAskArmed() const { return m_askArmed; }
    bool isAskPressed() const { return m_askPressed; }
    int streamedCount() const { return m_streamedCount; }
    bool isStreaming() const { return m_streamTimer && m_streamTimer->isActive(); }
    bool isPolling() const { return m_pollTimer && m_pollTimer->isActive(); }
    // The Ask AI button's current scale (pulse or press).
    double askScale() const;

    // Text of a timing table at a time: the words shown from their time on, joined by spaces.
    static QString wordsAt(const std::vector<TimedWord>& table, double seconds);
    // A private copy of the bundled video for the player (GStreamer cannot read Qt resources); none
    // when the resource is missing or no private folder can be had.
    static std::optional<QString> localVideoFile();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class AskButton;
    void buildUI();
    void layoutOverlay();
    void poll();
    void revealAll();
    void armAskButton();
    void refreshAskButton(bool pressed);
    void handleAskClick();
    void streamStep();
    void resumePlayback();
    void pausePlayback();

    Clock& m_clock;
    std::unique_ptr<OnboardingDemoPlayer> m_player;
    Timer m_pollTimer;
    Timer m_streamTimer;
    Timer m_answerDelay;
    QWidget* m_frame = nullptr;
    QWidget* m_videoContainer = nullptr;
    QWidget* m_overlay = nullptr;
    QLabel* m_line1 = nullptr;
    QLabel* m_line2 = nullptr;
    AskButton* m_askButton = nullptr;
    QWidget* m_answerBox = nullptr;
    QLabel* m_answerLabel = nullptr;
    FrameTicker* m_ticker = nullptr;
    bool m_askArmed = false;
    bool m_askPressed = false;
    bool m_ended = false;
    bool m_playing = false;
    int m_streamedCount = 0;
    double m_armedAt = 0;
    double m_pressedAt = -1;
};
