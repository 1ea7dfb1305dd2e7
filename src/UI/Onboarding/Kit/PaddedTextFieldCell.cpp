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
    setTextMargins(padding.width(), padding.height(), padding.width(), padding.height());
}

void PaddedTextFieldCell::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter p(this);
    OnboardingStyle::paintFocusRing(p, rect(), 10);
}
