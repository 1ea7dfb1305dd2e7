/*
 * Holds the kit's shared palette, fonts and small painting helpers. Each colour is a
 * function-local static built on its first call and returned by reference, so every caller shares
 * one QColor. Fonts start from the application font or the fixed-width system font at a whole
 * pixel size. accentTitle builds a heading's spans and toHtml turns any spans into rich text for a
 * label. The focus ring is drawn with a painter, or given as CSS for controls styled by a style
 * sheet.
 */
#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <memory>

namespace OnboardingStyle {

namespace {

// The components are 0–255 channel values, and the colour is fully opaque.
QColor srgb(int r, int g, int b) { return QColor(r, g, b); }

} // namespace

const QColor& ink() { static const QColor c = srgb(11, 10, 31); return c; }
const QColor& violet() { static const QColor c = srgb(157, 128, 255); return c; }
const QColor& violetLight() { static const QColor c = srgb(200, 149, 255); return c; }
const QColor& violetBrand() { static const QColor c = srgb(124, 92, 255); return c; }
const QColor& violetDeep() { static const QColor c = srgb(90, 58, 214); return c; }
const QColor& pink() { static const QColor c = srgb(255, 109, 184); return c; }
const QColor& cyan() { static const QColor c = srgb(91, 224, 255); return c; }
const QColor& green() { static const QColor c = srgb(62, 207, 142); return c; }
const QColor& greenDeep() { static const QColor c = srgb(16, 112, 68); return c; }
const QColor& textPrimary() { return ink(); }
const QColor& textSecondary() { static const QColor c = srgb(75, 72, 102); return c; }
const QColor& textTertiary() { static const QColor c = srgb(107, 104, 134); return c; }
const QColor& errorText() { static const QColor c = srgb(176, 20, 100); return c; }
// Because every colour is built on demand, cardBorder can safely call ink() while it is being
// built; neither depends on a static being ready at program start.
const QColor& cardBackground() { static const QColor c = withAlpha(Qt::white, 0.62); return c; }
const QColor& cardBorder() { static const QColor c = withAlpha(ink(), 0.10); return c; }

QColor withAlpha(const QColor& color, double alpha)
{
    QColor c = color;
    c.setAlphaF(float(alpha));
    return c;
}

int pixels(double size)
{
    // Adding 0.5 and then flooring rounds halves up: 12.5 gives 13 and 12.4 gives 12. The floor of
    // 1 keeps the pixel size positive, so 0.3 or a negative size still gives 1.
    return std::max(1, int(std::floor(size + 0.5)));
}

QFont systemFont(double size, QFont::Weight weight)
{
    // Starting from the application font keeps its family; only the size and weight change.
    QFont f = QGuiApplication::font();
    f.setPixelSize(pixels(size));
    f.setWeight(weight);
    return f;
}

QFont monospacedFont(double size, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixels(size));
    f.setWeight(weight);
    return f;
}

QFont serifItalic(double size, QFont::Weight weight)
{
    QFont f = systemFont(size, weight);
    // The copy is stripped of every family, so only the serif style hint decides which face the
    // font system matches.
    QFont serif = f;
    serif.setFamilies({});
    serif.setFamily(QString());
    serif.setStyleHint(QFont::Serif, QFont::PreferQuality);
    // Keep the serif face only when the font system resolves one; else stay with the default family.
    // The face is named by its resolved family: rich text keeps a family name, never a style hint.
    const QString resolved = QFontInfo(serif).family();
    // An empty family, or the same family as the plain font, means no distinct serif face was
    // found, so f keeps its family. Italic is applied in both cases.
    if (!resolved.isEmpty() && resolved != QFontInfo(f).family()) {
        f.setFamily(resolved);
        f.setStyleHint(QFont::Serif, QFont::PreferQuality);
    }
    f.setItalic(true);
    return f;
}

std::vector<StyledSpan> accentTitle(const QString& plain, const QString& accent, double size)
{
    std::vector<StyledSpan> spans;
    // The plain span is pushed even when plain is empty.
    spans.push_back({ plain, systemFont(size, QFont::Bold), textPrimary() });
    if (!accent.isEmpty())
        spans.push_back({ accent, serifItalic(size, QFont::DemiBold), violetDeep() });
    return spans;
}

QString toHtml(const std::vector<StyledSpan>& spans)
{
    QString html;
    for (const StyledSpan& s : spans) {
        // A font with no family set is written with the family it resolves to. A font sized in
        // points, where pixelSize() is -1, is written with its resolved pixel size. The colour is
        // written as #rrggbb, dropping any alpha, and the spans are joined with nothing between
        // them.
        html += QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; font-weight:%3; font-style:%4; color:%5\">%6</span>")
                    .arg((s.font.family().isEmpty() ? QFontInfo(s.font).family() : s.font.family()).toHtmlEscaped())
                    .arg(s.font.pixelSize() > 0 ? s.font.pixelSize() : QFontInfo(s.font).pixelSize())
                    .arg(int(s.font.weight()))
                    .arg(s.font.italic() ? QStringLiteral("italic") : QStringLiteral("normal"))
                    .arg(s.color.name(QColor::HexRgb))
                    .arg(s.text.toHtmlEscaped());
    }
    return html;
}

UniformRandom systemRandom()
{
    return [] { return QRandomGenerator::global()->generateDouble(); };
}

UniformRandom seededRandom(quint32 seed)
{
    // The generator sits behind a shared_ptr, so every copy of the returned function draws from
    // one sequence. Two functions made from the same seed give the same numbers.
    auto generator = std::make_shared<QRandomGenerator>(seed);
    return [generator] { return generator->generateDouble(); };
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    // Returning early on an equal colour avoids setting an unchanged palette on the label.
    if (palette.color(QPalette::WindowText) == color)
        return;
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void paintFocusRing(QPainter& painter, const QRectF& r, double radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const auto ring = [&](double inset, double width, const QColor& color) {
        const QRectF box = r.adjusted(inset, inset, -inset, -inset);
        // The corner shrinks by the inset so both rings stay concentric with the control's
        // corners. It is capped at half the box's shorter side and floored at 0. For a 100×40 rect
        // with radius 20, the outer box is 98×38 with corner 19, and the inner box is 94.5×34.5
        // with corner 17.25.
        const double corner = std::max(0.0, std::min(radius - inset, std::min(box.width(), box.height()) / 2.0));
        painter.setPen(QPen(color, width));
        painter.drawRoundedRect(box, corner, corner);
    };
    // A pen straddles its path, so the 2-wide violet stroke covers 0 to 2 inside r and the
    // 1.5-wide white stroke covers 2 to 3.5. The white line therefore sits right against the
    // violet one.
    ring(1.0, 2.0, violetDeep());
    ring(2.75, 1.5, withAlpha(Qt::white, 0.95));
    painter.restore();
}

QString focusRingCss()
{
    const QColor& c = violetDeep();
    // Only the RGB channels are written, so the CSS colour is opaque.
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace OnboardingStyle
