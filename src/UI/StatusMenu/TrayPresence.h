#pragma once

#include <functional>

// Whether a tray shows the program's icon now, for texts that tell the way to a window: through
// the tray where there is one, else through Preferences.
namespace TrayPresence {

bool shown();
// Replaces the check (a test's); an empty one restores the system tray's.
void setProbe(std::function<bool()> probe);

} // namespace TrayPresence
