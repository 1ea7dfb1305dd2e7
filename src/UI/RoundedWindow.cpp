/*
 * Builds the rounded outline as a path and as a window mask, the mask only on an X connection.
 */
#include "UI/RoundedWindow.h"

#include "Platform/X11/X11Connection.h"

#include <QWidget>

namespace RoundedWindow {

bool composited() { return X11Connection::hasCompositingManager(); }

QPainterPath shape(const QRectF& rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void applyMask(QWidget& window, double radius)
{
    if (!X11Connection::connection())
        return;
    // The curve is flattened to a whole-pixel polygon, since a region holds only whole pixels.
    window.setMask(QRegion(shape(QRectF(window.rect()), radius).toFillPolygon().toPolygon()));
}

} // namespace RoundedWindow
