#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QPainter>

PaddedTextFieldCell::PaddedTextFieldCell(QWidget* parent)
    : QLineEdit(parent)
{
    setPadding(m_padding);
}

void PaddedTextFieldCell::setPadding(const QSize& padding)
{
    m_padding = padding;
    // The line edit lays its text out inside its text margins: those between the bounds and the
    // drawing rectangle.
    const QRect bounds(0, 0, 1000, 1000);
    const QRect inner = drawingRect(bounds);
    setTextMargins(inner.left() - bounds.left(), inner.top() - bounds.top(), bounds.right() - inner.right(),
        bounds.bottom() - inner.bottom());
}

void PaddedTextFieldCell::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter p(this);
    OnboardingStyle::paintFocusRing(p, rect(), 10);
}
