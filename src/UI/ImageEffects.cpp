/*
 * Two image helpers without shared state: one finds the bounding box of pixels above the alpha
 * threshold and crops to it, the other replaces every pixel's colour while keeping its alpha. Both
 * hand back the input untouched when it is null or empty.
 */
#include "UI/ImageEffects.h"

#include <QPainter>

namespace ImageEffects {

QImage trimmedToOpaqueContent(const QImage& image)
{
    if (image.isNull() || image.width() == 0 || image.height() == 0)
        return image;
    // Converted to 8-bit alpha so each scanline byte is one pixel's alpha, whatever the source
    // format.
    const QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
    if (alpha.isNull())
        return image;

    const int w = alpha.width();
    const int h = alpha.height();
    // Starts inverted, minimums past the end and maximums at -1, so maxX stays negative when no
    // pixel passes; e.g. a 10x10 image visible only at (2,3) and (5,7) gives a 4x5 crop from
    // (2,3).
    int minX = w, minY = h, maxX = -1, maxY = -1;
    for (int y = 0; y < h; ++y) {
        const uchar* row = alpha.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            if (row[x] > kVisibleAlphaThreshold) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    if (maxX < 0)
        return image;
    if (minX == 0 && minY == 0 && maxX == w - 1 && maxY == h - 1)
        return image;
    QImage cropped = image.copy(minX, minY, maxX - minX + 1, maxY - minY + 1);
    if (cropped.isNull())
        return image;
    // The crop gets a ratio of 1 rather than the source's.
    cropped.setDevicePixelRatio(1.0);
    return cropped;
}

QImage tinted(const QImage& image, const QColor& color)
{
    if (image.isNull() || image.width() == 0 || image.height() == 0)
        return image;
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.fillRect(out.rect(), color);
        // DestinationIn keeps the filled colour scaled by the source's alpha, so a source pixel at
        // alpha 128 becomes the colour at about half opacity.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(out.rect(), image);
    }
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

} // namespace ImageEffects
