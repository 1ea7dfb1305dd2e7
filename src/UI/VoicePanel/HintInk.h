#pragma once

#include <QColor>

// The ink of the dimmer text on the panel's pills (a shortcut hint): the colour it was given where
// that reads at 4.5:1 or better on the pill, else the same colour more opaque, else a dark shade of
// the pill itself (white can be too light on a bright fill whatever its opacity). Contrast as the
// web's accessibility guidelines measure it, between opaque colours.
namespace HintInk {

// What the ink aims at: 4.5:1 as drawn needs more, since the strokes of small antialiased text
// never quite reach the full ink.
inline constexpr double targetContrast = 5.0;

// The relative luminance of an opaque colour, 0 (black) to 1 (white).
double luminance(const QColor& color);
// (lighter + 0.05) / (darker + 0.05), 1 to 21.
double contrast(const QColor& a, const QColor& b);
// A translucent colour painted over an opaque one.
QColor over(const QColor& top, const QColor& bottom);
// The ink that keeps the target contrast on an opaque surface: ink itself when it does.
QColor legible(const QColor& ink, const QColor& surface);
// An opaque colour shaded towards black on a light surface (towards white on a dark one) until it
// keeps the target contrast there, so a status colour stays recognisable as it reads.
QColor shadedToRead(const QColor& color, const QColor& surface);

} // namespace HintInk
