#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

class QLabel;
class QWidget;

// Small pieces shared by the wizard's screens and its demo.
namespace OnboardingWidgets {

// A plain-text label in a font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// The application icon trimmed to its visible part, at twice side pixels for sharp scaling.
QImage appIconImage(int side);

} // namespace OnboardingWidgets
