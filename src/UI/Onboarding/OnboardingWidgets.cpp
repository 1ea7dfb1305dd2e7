#include "UI/Onboarding/OnboardingWidgets.h"

#include "UI/ImageEffects.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QIcon>
#include <QLabel>

namespace OnboardingWidgets {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    OnboardingStyle::setTextColor(l, color);
    return l;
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
