/*
 * Turns a feature card into a selectable answer: a click, or a choice key while the card has
 * focus, calls onSelect with the card. The owner then calls setSelectedOption, which shows the
 * checkmark, widens the border from 1 to 2 and repaints. Choice keys are claimed at the
 * ShortcutOverride stage, so they arrive in keyPressEvent instead of firing a window shortcut or
 * default button. Painting draws the base glass card first, then the selection border and the
 * focus ring on top.
 */
#include "UI/Onboarding/InterestOptionCard.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/SymbolCatalog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

InterestOptionCard::InterestOptionCard(
    const QString& optionID, const QString& symbol, const QString& title, const QString& blurb, QWidget* parent)
    : FeatureCardView(symbol, title, blurb, parent)
    , m_optionID(optionID)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The checkmark gets a fixed 26-point column, so showing or hiding it never shifts the title
    // and blurb sideways.
    m_checkmark = new QLabel(this);
    m_checkmark->setFixedWidth(26);
    m_checkmark->setAlignment(Qt::AlignCenter);
    m_checkmark->setAccessibleDescription(QStringLiteral("Selected"));
    const qreal dpr = devicePixelRatioF();
    // The image is requested at 22 × device pixel ratio pixels and tagged with that ratio. At a
    // ratio of 2, a 44-pixel image shows at 22 points. A null image leaves the label without a
    // pixmap.
    QImage mark = SymbolCatalog::image(QStringLiteral("checkmark.circle.fill"), int(std::lround(22 * dpr)),
        OnboardingStyle::violetDeep());
    if (!mark.isNull()) {
        mark.setDevicePixelRatio(dpr);
        m_checkmark->setPixmap(QPixmap::fromImage(mark));
    }
    // The checkmark stays hidden until setSelectedOption(true).
    m_checkmark->hide();
    // The mark joins the card only when the base card's layout is a QBoxLayout; it is placed at
    // the row's end after a 12-point gap.
    if (auto* row = qobject_cast<QBoxLayout*>(layout())) {
        row->addSpacing(12);
        row->addWidget(m_checkmark, 0, Qt::AlignVCenter);
    }
}

// This only restyles and never calls onSelect, so the owner can call it from inside onSelect
// without recursing.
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
    // Selection is reported on press, not release. onSelect may be empty, in which case the press
    // is just swallowed.
    event->accept();
    if (onSelect)
        onSelect(this);
}

namespace {

// Only unmodified keys count, or keys with the keypad modifier so keypad Enter works. Shift+Space
// or Ctrl+Return return false and go to the base class.
bool isChoiceKey(const QKeyEvent* event)
{
    const int key = event->key();
    return event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier
        ? key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select
        : false;
}

} // namespace

bool InterestOptionCard::event(QEvent* event)
{
    // Return chooses this card instead of pressing the window's default button.
    if (event->type() == QEvent::ShortcutOverride && isChoiceKey(static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the key as a normal KeyPress to this widget
        // rather than to a shortcut.
        event->accept();
        return true;
    }
    return FeatureCardView::event(event);
}

void InterestOptionCard::keyPressEvent(QKeyEvent* event)
{
    if (!isChoiceKey(event)) {
        FeatureCardView::keyPressEvent(event);
        return;
    }
    // Auto-repeat presses are accepted but ignored, so holding Space reports one selection.
    event->accept();
    if (!event->isAutoRepeat() && onSelect)
        onSelect(this);
}

void InterestOptionCard::paintEvent(QPaintEvent* event)
{
    GlassCardView::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        QPainterPath path;
        // The path is inset by 1 so the 2-wide selection pen stays inside the widget's bounds.
        path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
        p.setPen(QPen(borderColor(), borderWidth()));
        p.drawPath(path);
    }
    if (hasFocus())
        OnboardingStyle::paintFocusRing(p, rect(), kCornerRadius);
}
