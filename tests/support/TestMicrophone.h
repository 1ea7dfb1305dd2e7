#pragma once

#include "SilentPlayer.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

// The test desktop's microphone as the program under test records from it: for its lifetime the
// desktop's default source is "fakemic", which plays back what is played into the sink "micfeed"
// (kept rendering), at 24 kHz mono. The source that was the default before is put back.
class TestMicrophone {
public:
    TestMicrophone();
    ~TestMicrophone();

    // Starts playing samples (24 kHz mono) into the microphone; false when the player did not start.
    bool play(const std::vector<int16_t>& samples);
    // Waits until all that play was given has been played.
    bool waitUntilPlayed(int timeoutMs);

    TestMicrophone(const TestMicrophone&) = delete;
    TestMicrophone& operator=(const TestMicrophone&) = delete;

private:
    QString m_defaultBefore;
    SilentPlayer m_keepAlive { QStringLiteral("micfeed") };
    QTemporaryDir m_dir;
    QProcess m_player;
};
