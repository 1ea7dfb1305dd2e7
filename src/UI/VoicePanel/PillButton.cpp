/*
 * Draws a rounded button with its own fill, an optional image and a title made of runs in several
 * fonts and colours, centred together as one group. Sizing (sizeHint and widthFor) measures the
 * runs the same way painting does, adding contentMargin on each side plus the horizontal padding.
 * A pressed button darkens its fill, and a disabled one paints everything at half opacity. Title
 * runs with translucent colours are handed to HintInk::legible against the opaque fill, which is
 * first combined with the backdrop through HintInk::over when a backdrop is set.
 */
#include "UI/VoicePanel/PillButton.h"

#include "UI/VoicePanel/HintInk.h"
#include "UI/VoicePanel/PanelColors.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int contentMargin = 4; // each side, like an inline button's own inset
constexpr int imageGap = 2;
constexpr double disabledOpacity = 0.5;

double runWidth(const TextRun& run) { return QFontMetricsF(run.font).horizontalAdvance(run.text); }

} // namespace

PillButton::PillButton(QWidget* parent)
    : QAbstractButton(parent)
    , m_fillColor(PanelColors::red())
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // The fixed height matches the 24 that sizeHint reports.
    setFixedHeight(24);
}

void PillButton::setFillColor(const QColor& color)
{
    m_fillColor = color;
    update();
}

void PillButton::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    update();
}

void PillButton::setHorizontalPadding(int padding)
{
    m_horizontalPadding = padding;
    updateGeometry();
}

void PillButton::setBackdrop(const QColor& color)
{
    m_backdrop = color;
    update();
}

void PillButton::setStyledTitle(const StyledText& title)
{
    m_title = title;
    // The plain string is also stored as the button's own text, while painting uses only the runs.
    setText(title.string());
    updateGeometry();
    update();
}

void PillButton::setImage(const QImage& image)
{
    m_image = image;
    updateGeometry();
    update();
}

QColor PillButton::currentFill() const
{
    if (!isDown())
        return m_fillColor;
    const QColor c = m_fillColor;
    // Pressing scales red, green and blue by 0.8 and keeps alpha. For example, the default (255,
    // 69, 58) becomes about (204, 55, 46).
    return QColor::fromRgbF(c.redF() * 0.8f, c.greenF() * 0.8f, c.blueF() * 0.8f, c.alphaF());
}

int PillButton::contentWidth(const StyledText& title) const
{
    double width = 0;
    for (const TextRun& run : title.runs)
        width += runWidth(run);
    if (!m_image.isNull()) {
        // The image is measured in logical pixels: 48 pixels at a device pixel ratio of 2 count as
        // 24.
        width += m_image.width() / m_image.devicePixelRatio();
        if (!title.runs.isEmpty())
            width += imageGap;
    }
    // For example, 40.3 of text, a 16-wide image and the 2 gap give 58.3, which rounds up to 59;
    // adding 8 for the margins makes 67.
    return int(std::ceil(width)) + 2 * contentMargin;
}

QSize PillButton::sizeHint() const { return QSize(contentWidth(m_title) + 2 * m_horizontalPadding, 24); }

int PillButton::widthFor(const StyledText& title) const
{
    // Lets a caller size the button for a title it has not set yet, never below the widget's
    // minimum width.
    return std::max(contentWidth(title) + 2 * m_horizontalPadding, minimumWidth());
}

void PillButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the antialiased edge inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_cornerRadius, m_cornerRadius);
    // A pill that can do nothing fades whole, its fill with its content.
    if (!isEnabled())
        p.setOpacity(disabledOpacity);
    p.fillPath(path, currentFill());

    // Content centred as one group.
    const double imageWidth = m_image.isNull() ? 0 : m_image.width() / m_image.devicePixelRatio();
    double textWidth = 0;
    for (const TextRun& run : m_title.runs)
        textWidth += runWidth(run);
    const double total = imageWidth + textWidth + (imageWidth > 0 && textWidth > 0 ? imageGap : 0);
    double x = (width() - total) / 2;
    if (!m_image.isNull()) {
        const double h = m_image.height() / m_image.devicePixelRatio();
        p.drawImage(QRectF(x, (height() - h) / 2, imageWidth, h), m_image);
        x += imageWidth + (textWidth > 0 ? imageGap : 0);
    }
    // All runs share the baseline of the largest font.
    double ascent = 0, descent = 0;
    for (const TextRun& run : m_title.runs) {
        const QFontMetricsF m(run.font);
        ascent = std::max(ascent, m.ascent());
        descent = std::max(descent, m.descent());
    }
    // For example, a height of 24 with ascent 11 and descent 3 puts the baseline at 16, which
    // centres the text box vertically.
    const double baseline = (height() + ascent - descent) / 2;
    QColor fill = currentFill();
    if (m_backdrop.isValid())
        fill = HintInk::over(fill, m_backdrop);
    // The fill is made opaque so that it serves as a solid background for the legibility
    // adjustment.
    fill.setAlphaF(1.0f);
    for (const TextRun& run : m_title.runs) {
        p.setFont(run.font);
        // Only translucent run colours are adjusted; opaque ones are drawn as given.
        p.setPen(run.color.alphaF() < 1 ? HintInk::legible(run.color, fill) : run.color);
        p.drawText(QPointF(x, baseline), run.text);
        x += runWidth(run);
    }
}
