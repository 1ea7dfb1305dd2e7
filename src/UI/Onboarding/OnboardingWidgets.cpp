#include "UI/Onboarding/OnboardingWidgets.h"

#include "UI/ImageEffects.h"

#include <QIcon>
#include <QLabel>

namespace OnboardingWidgets {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    setTextColor(l, color);
    return l;
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette pal = label->palette();
    if (pal.color(QPalette::WindowText) == color)
        return;
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

QImage appIconImage(int side)
{
    const QIcon icon(QStringLiteral(":/AppIcon.svg"));
    if (icon.isNull())
        return {};
    return ImageEffects::trimmedToOpaqueContent(icon.pixmap(side * 2, side * 2).toImage())
        .scaled(side * 2, side * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace OnboardingWidgets
