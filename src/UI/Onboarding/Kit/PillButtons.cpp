/*
 * Paints the kit's three button kinds itself instead of through the style. Shared helpers make
 * each button flat and translucent with a pointing cursor. They keep the title's font and colour
 * in the button's font and palette, and draw the title centred on a single line. Both pill buttons
 * fade their whole painting when disabled, and each button adds the kit's focus ring while it has
 * the focus.
 */
#include "UI/Onboarding/Kit/PillButtons.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

QPainterPath pillPath(const QRectF& r)
{
    QPainterPath path;
    // A radius of half the height gives semicircular ends: a 44-high pill has corners of 22.
    path.addRoundedRect(r, r.height() / 2.0, r.height() / 2.0);
    return path;
}

void paintTitle(QPainter& p, const QWidget* w, const QString& text, const QColor& color)
{
    p.setPen(color);
    p.setFont(w->font());
    // The title is centred on the whole button on one line and is not elided.
    p.drawText(w->rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
}

// The kit's buttons paint themselves over a transparent background.
void prepare(QPushButton* button)
{
    button->setFlat(true);
    button->setAttribute(Qt::WA_TranslucentBackground);
    button->setCursor(Qt::PointingHandCursor);
}

void setTitleStyle(QPushButton* button, const QFont& font, const QColor& color)
{
    button->setFont(font);
    QPalette palette = button->palette();
    // titleColor reads this palette entry back when painting, so the colour set here is the one
    // drawn.
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
}

QColor titleColor(const QWidget* button)
{
    return button->palette().color(QPalette::ButtonText);
}

} // namespace

GradientPillButton::GradientPillButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent)
{
    prepare(this);
    refreshTitleColor();
}

void GradientPillButton::refreshTitleColor()
{
    setTitleStyle(this, OnboardingStyle::systemFont(14, QFont::Bold), Qt::white);
}

QSize GradientPillButton::sizeHint() const
{
    const QSize base = QPushButton::sizeHint();
    // The width is the push button's own hint plus extra room; the height is fixed whatever the
    // font.
    return { base.width() + kExtraWidth, kHeight };
}

void GradientPillButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Because it is set first, the opacity dims the fill, the title and the focus ring alike.
    p.setOpacity(pillOpacity());
    const QRectF r = rect();
    // Start colour at the top-left corner, end colour at the bottom-right of the unit square.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, OnboardingStyle::violetBrand());
    g.setColorAt(1, OnboardingStyle::violet());
    p.fillPath(pillPath(r), g);
    // A pressed button gets a 10% black wash over the gradient.
    if (isDown())
        p.fillPath(pillPath(r), OnboardingStyle::withAlpha(Qt::black, 0.10));
    paintTitle(p, this, text(), titleColor(this));
    // A ring radius of half the height matches the pill's ends.
    if (hasFocus())
        OnboardingStyle::paintFocusRing(p, r, r.height() / 2.0);
}

GhostPillButton::GhostPillButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent)
{
    prepare(this);
    refreshTitleColor();
}

void GhostPillButton::refreshTitleColor()
{
    setTitleStyle(this, OnboardingStyle::systemFont(13, QFont::DemiBold), OnboardingStyle::withAlpha(OnboardingStyle::ink(), 0.85));
}

QSize GhostPillButton::sizeHint() const
{
    const QSize base = QPushButton::sizeHint();
    return { base.width() + kExtraWidth, kHeight };
}

void GhostPillButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(pillOpacity());
    // Insetting by half a pixel puts the 1-pixel border on pixel centres inside the widget, so no
    // side is clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = pillPath(r);
    p.fillPath(path, OnboardingStyle::withAlpha(Qt::white, isDown() ? 0.6 : 0.75));
    p.setPen(QPen(OnboardingStyle::cardBorder(), 1));
    p.drawPath(path);
    paintTitle(p, this, text(), titleColor(this));
    if (hasFocus())
        OnboardingStyle::paintFocusRing(p, rect(), height() / 2.0);
}

LinkTextButton::LinkTextButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent)
{
    QFont f = OnboardingStyle::systemFont(12, QFont::Medium);
    f.setUnderline(true);
    prepare(this);
    // No palette colour is set here; paintEvent uses textTertiary directly.
    setFont(f);
}

QSize LinkTextButton::sizeHint() const
{
    // The title with room around it for the focus ring.
    const QFontMetrics metrics(font());
    // A title 80 wide in a 16-high font gives a hint of 92 × 28.
    return { metrics.horizontalAdvance(text()) + 2 * kRingRoom, metrics.height() + 2 * kRingRoom };
}

void LinkTextButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // When disabled, the title and ring are drawn at half opacity.
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    paintTitle(p, this, text(), OnboardingStyle::textTertiary());
    if (hasFocus())
        OnboardingStyle::paintFocusRing(p, rect(), 5);
}
