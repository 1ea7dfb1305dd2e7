#include "UI/Onboarding/InterestOptionCard.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/SymbolCatalog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

InterestOptionCard::InterestOptionCard(
    const QString& optionID, const QString& symbol, const QString& title, const QString& blurb, QWidget* parent)
    : FeatureCardView(symbol, title, blurb, parent)
    , m_optionID(optionID)
{
    setCursor(Qt::PointingHandCursor);
    m_checkmark = new QLabel(this);
    m_checkmark->setFixedWidth(26);
    m_checkmark->setAlignment(Qt::AlignCenter);
    m_checkmark->setAccessibleDescription(QStringLiteral("Selected"));
    const qreal dpr = devicePixelRatioF();
    QImage mark = SymbolCatalog::image(QStringLiteral("checkmark.circle.fill"), int(std::lround(22 * dpr)),
        OnboardingStyle::violetDeep());
    if (!mark.isNull()) {
        mark.setDevicePixelRatio(dpr);
        m_checkmark->setPixmap(QPixmap::fromImage(mark));
    }
    m_checkmark->hide();
    if (auto* row = qobject_cast<QBoxLayout*>(layout())) {
        row->addSpacing(12);
        row->addWidget(m_checkmark, 0, Qt::AlignVCenter);
    }
}

void InterestOptionCard::setSelectedOption(bool selected)
{
    m_selected = selected;
    m_checkmark->setVisible(selected);
    update();
}

QColor InterestOptionCard::borderColor() const
{
    return m_selected ? OnboardingStyle::withAlpha(OnboardingStyle::violet(), 0.85) : OnboardingStyle::cardBorder();
}

void InterestOptionCard::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (onSelect)
        onSelect(this);
}

void InterestOptionCard::paintEvent(QPaintEvent* event)
{
    GlassCardView::paintEvent(event);
    if (!m_selected)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
    p.setPen(QPen(borderColor(), borderWidth()));
    p.drawPath(path);
}
