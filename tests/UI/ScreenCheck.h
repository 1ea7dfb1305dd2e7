#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

// What the screen tests share: where a widget shows, whether a window is up, and the pictures
// they keep.
namespace ScreenCheck {

// With BRINVO_SCREENS_DIR set, saves the image there as name.png.
inline void save(const QImage& image, const QString& name)
{
    const QString dir = qEnvironmentVariable("BRINVO_SCREENS_DIR");
    if (!dir.isEmpty() && QDir().mkpath(dir))
        image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Whether the window is exposed on the display within timeoutMs.
inline bool exposed(QWidget* window, int timeoutMs = 10000) { return QTest::qWaitForWindowExposed(window, timeoutMs); }

// The widget's rectangle in the coordinates of its ancestor.
inline QRect rectIn(const QWidget* widget, const QWidget* ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

// Whether a pixel of row y from x = from to x = to (both included, clipped to the image) is
// within tolerance of color, summed over its three channels.
inline bool rowShows(const QImage& image, int y, int from, int to, const QColor& color, int tolerance = 60)
{
    for (int x = std::max(0, from); x <= std::min(to, image.width() - 1); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue()) < tolerance)
            return true;
    }
    return false;
}

// The widget's rectangle in its top-level window's coordinates.
inline QRect rectInWindow(const QWidget* widget) { return rectIn(widget, widget->window()); }

} // namespace ScreenCheck
