/*
 * Table tests for trimming an image to its visible pixels and for recolouring it; boxed() builds
 * each input as a transparent image holding a red box of chosen inset and alpha.
 */
#include "UI/ImageEffects.h"

#include <gtest/gtest.h>

namespace {

// A w × h transparent image with an opaque red box inset by margin on every side.
QImage boxed(int w, int h, int margin, int boxAlpha = 255)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x)
            img.setPixel(x, y, qRgba(255, 0, 0, boxAlpha));
    return img;
}

} // namespace

TEST(ImageEffects, TrimTable)
{
    QImage faint = boxed(30, 30, 0, 0);
    faint.setPixel(3, 4, qRgba(0, 0, 0, 16)); // at the threshold: still transparent
    QImage oneDot = boxed(30, 30, 0, 0);
    oneDot.setPixel(7, 9, qRgba(0, 0, 0, 17));
    struct Case {
        const char* name;
        QImage input;
        QSize size;
        bool same; // the very image comes back
    } cases[] = {
        { "10 px margin", boxed(64, 48, 10), { 44, 28 }, false },
        { "fully transparent", boxed(20, 20, 0, 0), { 20, 20 }, true },
        { "touches every edge", boxed(20, 20, 0), { 20, 20 }, true },
        { "alpha 16 is transparent", faint, { 30, 30 }, true },
        { "alpha 17 is visible", oneDot, { 1, 1 }, false },
        { "null", QImage(), { 0, 0 }, true },
    };
    // Each case gives the expected size; where same is set, an equal cacheKey shows the input
    // image itself came back, for inputs with nothing to trim or nothing visible.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out = ImageEffects::trimmedToOpaqueContent(c.input);
        EXPECT_EQ(out.size(), c.size);
        if (c.same)
            EXPECT_EQ(out.cacheKey(), c.input.cacheKey());
    }
    // With a 10 px margin the result is 64 - 20 = 44 by 48 - 20 = 28, so corners 0,0 and 43,27 are
    // the red box's own pixels, fully opaque.
    const QImage trimmed = ImageEffects::trimmedToOpaqueContent(boxed(64, 48, 10));
    EXPECT_EQ(qAlpha(trimmed.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(trimmed.pixel(43, 27)), 255);
}

TEST(ImageEffects, TintKeepsAlphaAndReplacesColour)
{
    QImage src = boxed(8, 8, 2);
    src.setPixel(0, 0, qRgba(0, 255, 0, 128)); // half-transparent green corner
    const QImage out = ImageEffects::tinted(src, QColor(0, 0, 255));
    ASSERT_EQ(out.size(), src.size());
    const QImage plain = out.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(plain.pixel(4, 4), qRgba(0, 0, 255, 255));
    // The half-transparent corner keeps its alpha within one step of rounding but takes the tint's
    // blue.
    EXPECT_NEAR(qAlpha(plain.pixel(0, 0)), 128, 1);
    EXPECT_EQ(qBlue(plain.pixel(0, 0)), 255);
    EXPECT_EQ(qGreen(plain.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(plain.pixel(1, 1)), 0);
    EXPECT_TRUE(ImageEffects::tinted(QImage(), Qt::red).isNull());
}
