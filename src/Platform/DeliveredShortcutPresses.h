#pragma once

#include "Foundation/Clock.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>

// Presses of the program's shortcuts that the desktop tells by running the program's command
// (GNOME custom keybindings, a compositor's key binding). The desktop tells no release, and a held
// shortcut runs the command again at each repeat of its keys: a press of the same shortcut that
// came within the repeat delay and a margin of the one before is such a repeat, so that the
// shortcut acts once however long it is held. When the commands started is the measure where it
// is known for both (on a busy machine each takes its own time to tell), else when they told.
class DeliveredShortcutPresses {
public:
    static constexpr int marginMs = 300;
    static constexpr int defaultRepeatDelayMs = 660;

    explicit DeliveredShortcutPresses(Clock& clock = Clock::shared());

    // The keyboard's repeat delay in milliseconds, read at each press.
    void setRepeatDelay(std::function<int()> repeatDelayMs) { m_repeatDelayMs = std::move(repeatDelayMs); }
    // True for a new press of the shortcut of that name, false for a repeat of a held one.
    // startedAt: when the command that told it started, in seconds on the boot clock.
    bool press(const QString& name, std::optional<double> startedAt = std::nullopt);

private:
    Clock& m_clock;
    std::function<int()> m_repeatDelayMs;
    struct Last {
        double toldAt; // monotonic
        std::optional<double> startedAt;
    };
    std::map<QString, Last> m_last; // each shortcut's last press or repeat
};
