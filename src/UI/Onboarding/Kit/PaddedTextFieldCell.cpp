#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"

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
