#pragma once

#include <optional>

// The keyboard's repeat delay GNOME applies, in milliseconds: none where its settings schema is
// not installed; 0 where the user turned repeating off.
std::optional<int> gnomeKeyRepeatDelayMs();
