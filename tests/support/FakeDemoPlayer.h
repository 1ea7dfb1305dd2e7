#pragma once

#include "UI/Onboarding/OnboardingDemoPlayer.h"
#include "UI/Onboarding/OnboardingDemoView.h"

#include <QPointer>

// A demo player whose position the test sets. FakeDemoPlayers installs the factory that makes them
// and keeps the last one made (null once it is destroyed).
class FakeDemoPlayer final : public OnboardingDemoPlayer {
public:
    explicit FakeDemoPlayer(bool* alive)
        : m_alive(alive)
    {
        *m_alive = true;
    }
    ~FakeDemoPlayer() override { *m_alive = false; }

    QWidget* videoWidget() override { return nullptr; }
    void setSource(const QString& file) override { source = file; }
    void setVolume(double v) override { volume = v; }
    void play() override { ++plays; playing = true; }
    void pause() override { playing = false; }
    double position() const override { return positionSeconds; }
    double duration() const override { return 15; }
    bool hasVideo() const override { return true; }
    bool hasAudio() const override { return true; }

    QString source;
    double volume = 1;
    int plays = 0;
    bool playing = false;
    double positionSeconds = 0;

private:
    bool* m_alive;
};

struct FakeDemoPlayers {
    void install()
    {
        OnboardingDemoView::setPlayerFactory([this] {
            auto player = std::make_unique<FakeDemoPlayer>(&alive);
            last = player.get();
            ++created;
            return player;
        });
    }
    ~FakeDemoPlayers() { OnboardingDemoView::setPlayerFactory({}); }

    // Whether the last player has been released.
    bool stopped() const { return !alive; }

    FakeDemoPlayer* last = nullptr;
    int created = 0;
    bool alive = false;
};
