#pragma once

// Whether the program shows as a regular application or lives only in the tray. Desktops on
// Linux have no such switch; the calls are kept so windows state their intent in one place.
namespace ActivationPolicy {

enum class Policy { accessory, regular };

void set(Policy policy);
// Brings the program to the front ahead of other applications.
void activateIgnoringOtherApps();

} // namespace ActivationPolicy
