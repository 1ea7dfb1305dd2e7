/*
 * Computes relative luminance and the contrast ratio in the usual WCAG way, composites a colour
 * onto another as an opaque result, and builds two adjustments on these. legible() raises an ink's
 * alpha in 0.05 steps until its composite reaches targetContrast. shadedToRead() mixes a colour
 * towards black or white until it reaches the target.
 */
#include "UI/VoicePanel/HintInk.h"

#include <algorithm>
#include <cmath>

namespace {

double linear(double channel)
{
    // The inverse of the sRGB transfer curve, giving linear light for a channel between 0 and 1.
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Whether the ink at this alpha reads on the surface.
bool reads(QColor ink, double alpha, const QColor& surface)
{
    ink.setAlphaF(float(alpha));
    return HintInk::contrast(HintInk::over(ink, surface), surface) >= HintInk::targetContrast;
}

// The first alpha from `from` up to 1, in steps of 0.05, at which the ink reads; none when none does.
double readableAlpha(const QColor& ink, double from, const QColor& surface)
{
    // Starts at the ink's own alpha, so the result is never more transparent than given; the
    // floating-point steps may stop just below 1, hence the separate check at full opacity.
    for (double alpha = from; alpha < 1.0; alpha += 0.05)
        if (reads(ink, alpha, surface))
            return alpha;
    return reads(ink, 1.0, surface) ? 1.0 : -1.0;
}

} // namespace

namespace HintInk {

double luminance(const QColor& color)
{
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Runs from 1 for equal luminance up to 21 for white on black: (1 + 0.05) / (0 + 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, const QColor& bottom)
{
    const double a = top.alphaF();
    // The result is opaque; the bottom colour's own alpha is not used.
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)), float(top.greenF() * a + bottom.greenF() * (1 - a)),
        float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

QColor legible(const QColor& ink, const QColor& surface)
{
    if (reads(ink, ink.alphaF(), surface))
        return ink;
    QColor result = ink;
    double alpha = readableAlpha(ink, ink.alphaF(), surface);
    // When the ink fails even when opaque, black is tried from half alpha upwards, and full black
    // is used if that fails too.
    if (alpha < 0) {
        result = QColor(Qt::black); // a dark shade of the surface
        alpha = readableAlpha(result, 0.5, surface);
        if (alpha < 0)
            alpha = 1.0;
    }
    result.setAlphaF(float(alpha));
    return result;
}

QColor shadedToRead(const QColor& color, const QColor& surface)
{
    // Surfaces with luminance above 0.18 are shaded towards black, darker ones towards white.
    const QColor towards = luminance(surface) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    QColor shaded = color;
    shaded.setAlphaF(1.0f);
    // Each step lays a stronger mix of towards over the original colour, not over the previous
    // result; if the target is never reached, the last tried mix is returned.
    for (double mix = 0.05; mix <= 1.0 && contrast(shaded, surface) < targetContrast; mix += 0.05) {
        QColor step = towards;
        step.setAlphaF(float(mix));
        shaded = over(step, color);
    }
    return shaded;
}

} // namespace HintInk
