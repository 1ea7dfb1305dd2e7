#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QPainter;
class QRectF;

// The shared look of the wizard and the prompt windows: a light violet backdrop, translucent white
// cards, dark ink text, violet accents and pill buttons.
namespace OnboardingStyle {

const QColor& ink();
const QColor& violet();
const QColor& violetLight();
const QColor& violetBrand();
const QColor& violetDeep();
const QColor& pink();
const QColor& cyan();
const QColor& green();
const QColor& greenDeep();
const QColor& textPrimary(); // ink
const QColor& textSecondary();
const QColor& textTertiary();
// Status text that tells of a fault (an error, a missing permission): a deep pink that reads at
// 4.5:1 or better on the cards and the backdrop, where pink itself does not.
const QColor& errorText();
const QColor& cardBackground();
const QColor& cardBorder();

// A colour with its alpha replaced.
QColor withAlpha(const QColor& color, double alpha);

// The kit's sizes are logical pixels, like its layout, so text keeps its proportion to the cards
// whatever the screen's font resolution. Fonts take whole pixels: a half size rounds up.
int pixels(double size);
// The default UI font at a size and weight.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(double size, QFont::Weight weight = QFont::Normal);
// Serif style hint and italic; the default family when no serif face is found.
QFont serifItalic(double size, QFont::Weight weight);

struct StyledSpan {
    QString text;
    QFont font;
    QColor color;
};

// A screen heading: plain in the bold font and textPrimary, followed directly by accent in
// serifItalic (semibold) and violetDeep. An empty accent gives only the plain part.
std::vector<StyledSpan> accentTitle(const QString& plain, const QString& accent, double size);
// Rich text of spans for a QLabel; the texts are escaped.
QString toHtml(const std::vector<StyledSpan>& spans);

// Uniform random numbers in [0, 1] for the animated pieces; injected so tests can seed them.
using UniformRandom = std::function<double()>;
UniformRandom systemRandom();
UniformRandom seededRandom(quint32 seed);

// The frame interval of every animation in the kit (30 frames a second).
inline constexpr double kFrameInterval = 1.0 / 30.0;

// Sets a label's text colour through its palette.
void setTextColor(QLabel* label, const QColor& color);

// The ring that marks the control holding the keyboard focus: violetDeep just inside r, with a
// white line inside it, so it shows on white and on violet fills alike; radius follows the
// control's corners.
void paintFocusRing(QPainter& painter, const QRectF& r, double radius);
// The CSS of that ring's outer colour, for controls styled by a style sheet.
QString focusRingCss();

} // namespace OnboardingStyle
