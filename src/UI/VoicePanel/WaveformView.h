#pragma once

#include "Foundation/Clock.h"

#include <QColor>
#include <QWidget>

#include <vector>

class QPainter;

// The recording panel's audio indicator: a dotted line at rest, a spinner while the microphone
// warms up, a check mark at its first audio, scrolling level bars while recording (microphone in
// white over system audio in olive) and a travelling dotted wave while transcribing. Redraws come
// only from the current mode's animation clock, never from incoming levels. Main thread.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    enum class Mode { idle, waitingForAudio, micReady, recording, transcribing };
    static constexpr int maxSamples = 140;

    explicit WaveformView(Clock& clock = Clock::shared(), QWidget* parent = nullptr);

    Mode mode() const { return m_mode; }
    // Nothing happens when the mode is already the requested one.
    void setMode(Mode mode);
    // Empties the samples, envelopes and clock and seeds the idle line; keeps the mode.
    void reset();
    // Ignored unless recording.
    void appendLevel(float level);
    void appendSystemLevel(float level);

    const std::vector<float>& levels() const { return m_levels; }
    const std::vector<float>& systemLevels() const { return m_systemLevels; }
    double animationPhase() const { return m_animationPhase; }
    double modeChangedAt() const { return m_modeChangedAt; }
    // Frames per second of the running animation clock; 0 when none runs.
    int animationFps() const { return m_animationTimer && m_animationTimer->isActive() ? m_fps : 0; }

    // Draws the current mode in bounds, in a painter whose y axis points up (origin at the bottom
    // left), so that the figures read as "above" and "below" the middle line.
    void draw(QPainter& painter, const QRectF& bounds) const;

    // One level step of a source: the new envelope, and the sample it appends.
    static float nextEnvelope(float level, float envelope);
    static float sampleForEnvelope(float envelope);

    static QColor waitingColor();
    static QColor systemAudioColor();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void append(float level, float& envelope, std::vector<float>& samples);
    void seedIdleLevels();
    void startAnimation(int fps);
    void stopAnimation();
    void runAnimationClock();

    void drawDottedLine(QPainter& p, const QRectF& bounds) const;
    void drawWarmupSpinner(QPainter& p, const QRectF& bounds) const;
    void drawReadyCheckmark(QPainter& p, const QRectF& bounds) const;
    void drawRecordingBars(QPainter& p, const QRectF& bounds) const;
    void drawBars(QPainter& p, const QRectF& bounds, const std::vector<float>& samples, int visibleCount,
        double barWidth, double step, const QColor& color, bool useIntensityAlpha) const;
    void drawTranscribingWave(QPainter& p, const QRectF& bounds) const;

    Clock& m_clock;
    Mode m_mode = Mode::idle;
    double m_modeChangedAt = 0;
    std::vector<float> m_levels;
    std::vector<float> m_systemLevels;
    float m_envelope = 0;
    float m_systemEnvelope = 0;
    double m_animationPhase = 0;
    int m_fps = 0; // the mode's animation rate, kept while the view is hidden
    Timer m_animationTimer;
};
