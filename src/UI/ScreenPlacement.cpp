/*
 * Chooses the screen a floating window opens on and the free area within it. The front window's
 * rectangle and the dock struts come from the X side in device pixels, so screens are mapped to
 * native geometry before comparing. The strut-reduced area is mapped back to logical coordinates
 * before it is intersected with Qt's available geometry.
 */
#include "UI/ScreenPlacement.h"

#include "Platform/X11/X11Connection.h"
#include "Platform/X11/X11ScreenArea.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ScreenPlacement {
namespace {

// A screen's area in device pixels, as the X server has it: Qt keeps a screen's origin and
// divides its size by the scale.
QRect nativeGeometry(const QScreen* screen) { return toNative(screen, screen->geometry()); }

// This undoes toNative by dividing offsets from the screen origin by the ratio. For example, with
// origin x 1920, ratio 2 and native x 2920, it gives 1920 + lround(1000 / 2) = 2420.
QRect toLogical(const QScreen* screen, const QRect& native)
{
    const QPoint origin = screen->geometry().topLeft();
    const qreal ratio = screen->devicePixelRatio();
    const auto scale = [&](int v) { return int(std::lround(v / ratio)); };
    return QRect(origin.x() + scale(native.x() - origin.x()), origin.y() + scale(native.y() - origin.y()),
        scale(native.width()), scale(native.height()));
}

QScreen* screenOfFrontWindow()
{
    if (!X11Connection::connection())
        return nullptr;
    const std::optional<QRect> front = X11ScreenArea::activeWindowRect();
    if (!front || front->isEmpty())
        return nullptr;
    QScreen* best = nullptr;
    qint64 most = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect native = nativeGeometry(screen);
        // A screen holding the front window's centre wins at once, ahead of any larger overlap
        // counted so far.
        if (native.contains(front->center()))
            return screen;
        const QRect shared = native.intersected(*front);
        // The area is computed in 64 bits so that a product of two large sides cannot overflow
        // int.
        const qint64 overlap = qint64(shared.width()) * shared.height();
        if (!shared.isEmpty() && overlap > most) {
            most = overlap;
            best = screen;
        }
    }
    // This is null when the front window overlaps no screen at all.
    return best;
}

} // namespace

QScreen* openingScreen()
{
    if (QScreen* front = screenOfFrontWindow())
        return front;
    if (QScreen* pointer = QGuiApplication::screenAt(QCursor::pos()))
        return pointer;
    return QGuiApplication::primaryScreen();
}

QRect freeArea(const QScreen* screen)
{
    if (!screen)
        return {};
    const QRect available = screen->availableGeometry();
    // Struts are subtracted only on X and only when no work area is published; otherwise Qt's
    // available geometry stands as it is.
    if (!X11Connection::connection() || X11ScreenArea::hasWorkArea())
        return available;
    return available.intersected(toLogical(screen, X11ScreenArea::lessStruts(nativeGeometry(screen))));
}

QRect openingArea()
{
    return freeArea(openingScreen());
}

QRect toNative(const QScreen* screen, const QRect& logical)
{
    if (!screen)
        return logical;
    const QPoint origin = screen->geometry().topLeft();
    const qreal ratio = screen->devicePixelRatio();
    const auto scale = [&](int v) { return int(std::lround(v * ratio)); };
    return QRect(origin.x() + scale(logical.x() - origin.x()), origin.y() + scale(logical.y() - origin.y()),
        scale(logical.width()), scale(logical.height()));
}

QPoint popoverOrigin(const QWidget* anchorButton, QSize size)
{
    const QPoint anchor = anchorButton->mapToGlobal(QPoint(anchorButton->width() / 2, 0));
    // The popover's bottom edge sits 4 pixels above the anchor's top edge, and it is centred on
    // the anchor's middle.
    QPoint origin(anchor.x() - size.width() / 2, anchor.y() - 4 - size.height());
    if (const QScreen* screen = anchorButton->screen()) {
        const QRect area = screen->availableGeometry();
        if (origin.y() < area.top())
            origin.setY(anchor.y() + anchorButton->height() + 4);
        // The max keeps the upper bound at or right of the left edge, so std::clamp gets lo <= hi
        // even when the popover is wider than the area, and the popover is then pinned to the left
        // edge.
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    }
    return origin;
}

} // namespace ScreenPlacement
