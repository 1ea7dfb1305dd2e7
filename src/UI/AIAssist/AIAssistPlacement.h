#pragma once

#include <QRect>
#include <QSize>

// Where the AI window goes beside the recording panel, which floats over other windows. All
// rectangles are frames in the same (logical) coordinates.
namespace AIAssistPlacement {

// The gap kept between the window and the panel.
constexpr int gap = 8;

// The smallest window that still shows its header, some answer and its status line.
constexpr QSize leastUsable { 240, 160 };

// The window unchanged when it does not meet the panel. Else clear of it where the area has room
// for both: above the panel, else beside it, else below it; its own size where that fits, else as
// much of it as fits, never below minimum. Where the area has no room for both at minimum, still
// clear of it, cut below minimum (to no less than leastUsable) on the side that leaves it the
// largest. Only where even that does not fit, at the top of the area and no taller than it must be
// (its minimum, or the room above the panel when that is more), so that it covers as little of
// the panel as it can; it is then stacked over the panel.
QRect place(const QRect& window, const QSize& minimum, const QRect& panel, const QRect& area);

// Whether a window of at least minimum fits somewhere in area without meeting the panel.
bool roomForBoth(const QSize& minimum, const QRect& panel, const QRect& area);

// Whether the panel floats over the window, as it does unless the window meets it on an area
// without room for both: the window's answer would then be hidden.
bool panelGoesOver(const QRect& window, const QSize& minimum, const QRect& panel, const QRect& area);

} // namespace AIAssistPlacement
