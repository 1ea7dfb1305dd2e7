/*
 * Adapts Qt Multimedia to the OnboardingDemoPlayer interface. A QMediaPlayer sends its sound to a
 * QAudioOutput and its frames to a QVideoSink, and a plainly painted widget draws the sink's
 * latest frame. The player's status and error signals become the interface's onLoaded, onEnded and
 * onError callbacks, each called only when set. Position and duration are turned from the player's
 * milliseconds into seconds.
 */
#include "UI/Onboarding/OnboardingDemoPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

namespace {

// The picture, scaled to fill the widget (cropped, aspect kept). Painted like any other widget, so
// the demo's overlay and name tag stay above it: Qt 6.4's QVideoWidget is a native child window,
// which would cover every sibling drawn over it.
class VideoSurface final : public QWidget {
public:
    // Each frame the sink delivers is turned into a QImage and kept, and update() only schedules a
    // repaint. The widget is the connection's context, so the connection ends when the widget is
    // deleted.
    explicit VideoSurface(QVideoSink* sink)
    {
        // paintEvent fills every pixel, black first, so Qt need not clear the background before
        // painting.
        setAttribute(Qt::WA_OpaquePaintEvent);
        QObject::connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            m_frame = frame.toImage();
            update();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (m_frame.isNull())
            return;
        // Scaling until both sides cover the widget and then centring crops the overflow evenly: a
        // 1280×720 frame in a 400×300 widget becomes 533.3×300 at x = −66.7, losing 66.7 px on
        // each side.
        const QSizeF fill = QSizeF(m_frame.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target((width() - fill.width()) / 2, (height() - fill.height()) / 2, fill.width(), fill.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_frame);
    }

private:
    QImage m_frame;
};

class MultimediaDemoPlayer final : public OnboardingDemoPlayer {
public:
    MultimediaDemoPlayer()
    {
        // Both outputs are attached here, before any source is set.
        m_player.setAudioOutput(&m_audio);
        m_player.setVideoSink(&m_sink);
        m_widget = new VideoSurface(&m_sink);
        // The player is the context, so the connection is dropped with it, and an error reaches
        // onError only when the callback is set.
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player,
            [this](QMediaPlayer::Error error, const QString& text) {
                if (error != QMediaPlayer::NoError && onError)
                    onError(text);
            });
        // Only loaded, end and invalid statuses reach a callback; loading, buffering and the rest
        // are ignored, and invalid media is reported with a fixed message.
        QObject::connect(&m_player, &QMediaPlayer::mediaStatusChanged, &m_player, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::LoadedMedia && onLoaded)
                onLoaded();
            else if (status == QMediaPlayer::EndOfMedia && onEnded)
                onEnded();
            else if (status == QMediaPlayer::InvalidMedia && onError)
                onError(QStringLiteral("invalid media"));
        });
    }

    ~MultimediaDemoPlayer() override
    {
        // Signals are cut first, so stopping here cannot call back into a view that is being torn
        // down. The sink is then detached, and the widget is deleted through the QPointer, which
        // is null if the widget's parent already deleted it.
        QObject::disconnect(&m_player, nullptr, nullptr, nullptr);
        m_player.stop();
        m_player.setVideoSink(nullptr);
        delete m_widget.data();
    }

    QWidget* videoWidget() override { return m_widget; }
    void setSource(const QString& localFile) override { m_player.setSource(QUrl::fromLocalFile(localFile)); }
    void setVolume(double volume) override { m_audio.setVolume(float(volume)); }
    void play() override { m_player.play(); }
    void pause() override { m_player.pause(); }
    // The player reports milliseconds: 2500 becomes 2.5 seconds.
    double position() const override { return double(m_player.position()) / 1000.0; }
    double duration() const override { return double(m_player.duration()) / 1000.0; }
    bool hasVideo() const override { return m_player.hasVideo(); }
    bool hasAudio() const override { return m_player.hasAudio(); }

private:
    QMediaPlayer m_player;
    QAudioOutput m_audio;
    QVideoSink m_sink;
    QPointer<QWidget> m_widget;
};

} // namespace

std::unique_ptr<OnboardingDemoPlayer> OnboardingDemoPlayer::createMultimedia()
{
    return std::make_unique<MultimediaDemoPlayer>();
}
