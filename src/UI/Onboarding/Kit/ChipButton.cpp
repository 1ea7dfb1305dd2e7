/*
 * A pill-shaped push button whose clicked signal flips its own selection and then calls onToggle;
 * setSelectedChip only restyles. refresh rebuilds the shown text from the optional emoji and the
 * title. Painting is fully custom: a filled pill, a 1-pixel border, centred text and a focus ring.
 * Every colour is chosen from the current selection state.
 */
#include "UI/Onboarding/Kit/ChipButton.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

ChipButton::ChipButton(const QString& title, const QString& chipID, const std::optional<QString>& emoji, QWidget* parent)
    : QPushButton(parent)
    , m_chipID(chipID)
    , m_emoji(emoji)
    , m_baseTitle(title)
{
    setFlat(true);
    // A translucent background lets the parent show through outside the pill's rounded ends.
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    setFont(OnboardingStyle::systemFont(12.5, QFont::DemiBold));
    connect(this, &QPushButton::clicked, this, &ChipButton::didTap);
    refresh();
}

void ChipButton::setSelectedChip(bool selected)
{
    m_selected = selected;
    refresh();
}

QColor ChipButton::textColor() const
{
    return m_selected ? QColor(Qt::white) : OnboardingStyle::withAlpha(OnboardingStyle::ink(), 0.88);
}

QColor ChipButton::backgroundColor() const
{
    return m_selected ? OnboardingStyle::withAlpha(OnboardingStyle::violetBrand(), 0.92)
                      : OnboardingStyle::withAlpha(Qt::white, 0.60);
}

QColor ChipButton::borderColor() const
{
    return m_selected ? OnboardingStyle::violetDeep() : OnboardingStyle::withAlpha(OnboardingStyle::ink(), 0.16);
}

QSize ChipButton::sizeHint() const
{
    // The title's own width and inset, as a borderless button has it, without a push button's
    // minimum width.
    const int title = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    // For example, a title 60 wide gives 60 + 12 + 26 = 98 by 32.
    return { title + 2 * kTitleInset + kExtraWidth, kHeight };
}

void ChipButton::didTap()
{
    // The selection is flipped before onToggle runs, so the callback sees the new state.
    setSelectedChip(!m_selected);
    if (onToggle)
        onToggle(this);
}

void ChipButton::refresh()
{
    // The emoji is separated from the title by two spaces, for example "🎯  Design".
    const QString shown = m_emoji ? *m_emoji + QStringLiteral("  ") + m_baseTitle : m_baseTitle;
    // The text is compared first, so an unchanged title does not reset it.
    if (text() != shown)
        setText(shown);
    update();
}

void ChipButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A half-pixel inset puts the 1-pixel border on pixel centres.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // A radius of half the height gives fully round ends.
    path.addRoundedRect(r, r.height() / 2.0, r.height() / 2.0);
    p.fillPath(path, backgroundColor());
    p.setPen(QPen(borderColor(), 1));
    p.drawPath(path);
    p.setPen(textColor());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    if (hasFocus())
        OnboardingStyle::paintFocusRing(p, rect(), height() / 2.0);
}
