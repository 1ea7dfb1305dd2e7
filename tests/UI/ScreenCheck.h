#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTest>
#include <QWidget>

#include "UI/VoicePanel/HintInk.h"

#include <QHash>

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

// How text drawn in rect reads, as the accessibility guidelines measure it: the most common colour
// there is the background, the pixel that contrasts most with it the ink.
inline double textContrast(const QImage& image, const QRect& rect)
{
    QHash<QRgb, int> counts;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    if (counts.isEmpty())
        return 1;
    QRgb background = counts.constBegin().key();
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        if (it.value() > counts.value(background))
            background = it.key();
    double best = 1;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        best = std::max(best, HintInk::contrast(QColor(it.key()), QColor(background)));
    return best;
}

} // namespace ScreenCheck
