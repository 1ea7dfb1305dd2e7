#pragma once

#include <QColor>
#include <QImage>

// Pixel operations on images shared by the symbol catalogue and the styled kit.
namespace ImageEffects {

// A pixel counts as visible when its alpha is above this value (of 255).
inline constexpr int kVisibleAlphaThreshold = 16;

// A copy cropped to the box of visible pixels. Returns the image itself when it is null or empty,
// when nothing is visible, or when the visible box already covers the whole image.
QImage trimmedToOpaqueContent(const QImage& image);

// An image of the same size whose visible pixels are the colour, keeping the source's alpha
// (fill, then destination-in). A null or empty image comes back unchanged.
QImage tinted(const QImage& image, const QColor& color);

} // namespace ImageEffects
