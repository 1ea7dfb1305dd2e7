#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

// What the demo needs from a video player: one local file, played once, with its position.
// Callbacks run on the main thread.
class OnboardingDemoPlayer {
public:
    virtual ~OnboardingDemoPlayer() = default;

    // The picture, filling its area (cropped, aspect kept) and painted as a plain widget; none for a player without picture. The
    // player keeps it and deletes it with itself.
    virtual QWidget* videoWidget() = 0;
    virtual void setSource(const QString& localFile) = 0;
    virtual void setVolume(double volume) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Playback position in seconds.
    virtual double position() const = 0;
    // Known once the file has loaded: its length in seconds and which streams it has.
    virtual double duration() const = 0;
    virtual bool hasVideo() const = 0;
    virtual bool hasAudio() const = 0;

    std::function<void()> onLoaded;
    std::function<void(const QString& message)> onError;
    std::function<void()> onEnded;

    // Qt Multimedia: QMediaPlayer, QAudioOutput (the volume) and a video sink drawn by a widget.
    static std::unique_ptr<OnboardingDemoPlayer> createMultimedia();
};
