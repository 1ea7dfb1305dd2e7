#include "UI/AIAssist/AIAssistPlacement.h"

#include <algorithm>
#include <array>
#include <optional>

namespace AIAssistPlacement {
namespace {

enum class Side { above, left, right, below };
constexpr std::array<Side, 4> sides { Side::above, Side::left, Side::right, Side::below };

// The room the area leaves on one side of the panel, across the side (a height above and below,
// a width beside).
int room(Side side, const QRect& panel, const QRect& area)
{
    switch (side) {
    case Side::above:
        return panel.top() - gap - area.top();
    case Side::below:
        return area.bottom() - panel.bottom() - gap;
    case Side::left:
        return panel.left() - gap - area.left();
    case Side::right:
        return area.right() - panel.right() - gap;
    }
    return 0;
}

bool vertical(Side side) { return side == Side::above || side == Side::below; }

// The window on that side of the panel, cut to the room there; nothing when even its minimum
// does not fit.
std::optional<QRect> onSide(Side side, const QRect& window, const QSize& minimum, const QRect& panel, const QRect& area, bool whole)
{
    const int space = room(side, panel, area);
    const int own = vertical(side) ? window.height() : window.width();
    const int least = vertical(side) ? minimum.height() : minimum.width();
    if (space < (whole ? own : least))
        return std::nullopt;
    QRect moved = window;
    if (vertical(side)) {
        moved.setHeight(std::min(own, space));
        if (side == Side::above)
            moved.moveBottom(panel.top() - gap - 1);
        else
            moved.moveTop(panel.bottom() + gap + 1);
    } else {
        moved.setWidth(std::min(own, space));
        if (side == Side::left)
            moved.moveRight(panel.left() - gap - 1);
        else
            moved.moveLeft(panel.right() + gap + 1);
        moved.moveTop(std::clamp(moved.top(), area.top(), std::max(area.top(), area.bottom() + 1 - moved.height())));
    }
    return moved;
}

} // namespace

QRect place(const QRect& window, const QSize& minimum, const QRect& panel, const QRect& area)
{
    if (panel.isEmpty() || !window.intersects(panel))
        return window;
    // Its own size on any side first, then cut down towards its minimum.
    for (const bool whole : { true, false })
        for (const Side side : sides)
            if (const std::optional<QRect> moved = onSide(side, window, minimum, panel, area, whole))
                return *moved;
    // No room for its minimum: smaller than that on the side with the most room, while it keeps
    // room for its answer.
    std::optional<QRect> largest;
    const auto extent = [](const QRect& r) { return qint64(r.width()) * r.height(); };
    for (const Side side : sides)
        if (const std::optional<QRect> moved = onSide(side, window, leastUsable, panel, area, false);
            moved && (!largest || extent(*moved) > extent(*largest)))
            largest = moved;
    if (largest)
        return *largest;
    QRect top = window;
    top.setHeight(std::max(minimum.height(), std::min(window.height(), room(Side::above, panel, area))));
    top.moveTop(area.top());
    return top;
}

bool roomForBoth(const QSize& minimum, const QRect& panel, const QRect& area)
{
    return std::any_of(sides.begin(), sides.end(), [&](Side side) {
        return room(side, panel, area) >= (vertical(side) ? minimum.height() : minimum.width());
    });
}

bool panelGoesOver(const QRect& window, const QSize& minimum, const QRect& panel, const QRect& area)
{
    return !window.intersects(panel) || roomForBoth(minimum, panel, area);
}

} // namespace AIAssistPlacement
