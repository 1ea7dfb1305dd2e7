#pragma once

#include "Foundation/Clock.h"

#include <functional>
#include <memory>

class SerialQueue;

// Whether meeting detection can work here: an audio server answers. Answers at once from what it
// knows and never waits for the server: the probe runs on the monitor's probe queue, a positive
// answer is kept for good, and while no server answered the probe is repeated at most every
// reprobeSeconds. Until the first probe has answered, detection counts as supported (the monitor
// copes with a missing server by itself).
class AudioServerSupport {
public:
    using Probe = std::function<bool()>;
    static constexpr double reprobeSeconds = 30;

    AudioServerSupport(Clock& clock, Probe probe);
    ~AudioServerSupport();
    AudioServerSupport(const AudioServerSupport&) = delete;
    AudioServerSupport& operator=(const AudioServerSupport&) = delete;

    // The process's own, probing the audio server.
    static AudioServerSupport& shared();

    bool isSupported(); // any thread

private:
    struct State;
    Clock& m_clock;
    Probe m_probe;
    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialQueue> m_queue;
};
