#pragma once

#include "Services/MeetingDetection/MicAudioProcess.h"

#include <QList>

#include <functional>

// Reports which other processes are recording audio. onChange receives every changed set (the
// first report after start() always, even when empty) on the monitor's own thread.
class MicUsageMonitoring {
public:
    using ChangeHandler = std::function<void(const QList<MicAudioProcess>&)>;

    virtual ~MicUsageMonitoring() = default;
    virtual void setOnChange(ChangeHandler handler) = 0; // before start()
    virtual void start() = 0;
    virtual void stop() = 0;
};
