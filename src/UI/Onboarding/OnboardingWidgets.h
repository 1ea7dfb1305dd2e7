#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include <vector>

#include "UI/Onboarding/Kit/OnboardingStyle.h"

class GlassCardView;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

// Small pieces shared by the wizard's screens and its demo.
namespace OnboardingWidgets {

// A plain-text label in a font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// The application icon trimmed to its visible part, at twice side pixels for sharp scaling.
QImage appIconImage(int side);
// The image in a square of side points, drawn smaller (down to leastSide, never stretched) where
// its stack has less height to give.
QWidget* shrinkingImage(const QImage& image, int side, int leastSide);
QLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& color);
// A screen heading of styled spans, wrapping.
QLabel* titleLabel(const std::vector<OnboardingStyle::StyledSpan>& spans);
// A vertical stack of a screen: children at the leading edge, or centred.
QVBoxLayout* stack(QWidget* root, int spacing);
// A symbol tinted in one colour at a point size (semibold symbols fill about 1.3 times their size).
QLabel* symbolLabel(const QString& symbol, double pointSize, const QColor& tint, const QString& description);
// A glass card 66 high with a tinted symbol, a title and a line of text, and room at the right.
struct RowCard {
    GlassCardView* card;
    QLabel* description;
    QHBoxLayout* trailing;
};
RowCard rowCard(const QString& symbol, const QString& title, const QString& text, bool wrapText, int trailingInset);

} // namespace OnboardingWidgets
