#pragma once

#include <QPainterPath>
#include <QRegion>

class QWidget;

// Round window corners with or without a compositing manager. With one, a window is translucent
// and paints its rounded shape; without one, transparent pixels show black, so the window is
// painted opaque and its corners are cut by a mask.
namespace RoundedWindow {

// Whether a compositing manager runs on the X display.
bool composited();

QPainterPath shape(const QRectF& rect, double radius);

// Cuts the window's corners to the rounded shape of its current size (X11 only).
void applyMask(QWidget& window, double radius);

} // namespace RoundedWindow
