/*
 * Draws a focus ring as a transparent child widget laid over the focused control's parent, or over
 * a list's viewport, rather than inside the control. The application's focusChanged signal drives
 * follow, which picks the target and installs an event filter on it; that filter and a list's
 * currentChanged signal call place, which reparents the overlay and sizes it to the target's
 * rectangle grown by kOutset. In the dark look an application-wide event filter also records the
 * reason of each FocusIn inside the window, and follow shows the ring only when that reason was
 * keyboard navigation.
 */
#include "UI/FocusRingOverlay.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QPainter>

namespace {
// Corner radius of the ring in pixels; the dark ring uses one less, as its stroke sits inset.
constexpr double kRadius = 7;
// Dynamic property set by exclude and read in follow.
constexpr const char* kNoRing = "brinvoNoFocusRing";
} // namespace

FocusRingOverlay* FocusRingOverlay::install(QWidget* window, Look look)
{
    // Owned by window as its child, so the caller never deletes it.
    return new FocusRingOverlay(window, look);
}

void FocusRingOverlay::exclude(QWidget* control)
{
    control->setProperty(kNoRing, true);
}

FocusRingOverlay::FocusRingOverlay(QWidget* window, Look look)
    : QWidget(window)
    , m_window(window)
    , m_look(look)
{
    // The overlay lies above real controls, so it lets clicks through and never takes the focus
    // itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Hidden until follow finds a target and place positions it.
    hide();
    // A control hears why it got the focus before the application tells of the change.
    if (look == Look::dark)
        qApp->installEventFilter(this);
    // Every focus change in the application arrives here, in other windows too; follow drops
    // targets outside this window.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
}

void FocusRingOverlay::follow(QWidget* focused)
{
    // The previous target's filter and list connection are removed first, so only the current
    // target can move the ring.
    if (m_target)
        m_target->removeEventFilter(this);
    disconnect(m_currentRow);
    // In the dark look m_byKeyboard was set by the FocusIn that came before this signal; in the
    // light look any focus qualifies.
    const bool shown = focused && m_window->isAncestorOf(focused) && !focused->property(kNoRing).toBool()
        && (m_look == Look::light || m_byKeyboard);
    m_target = shown ? focused : nullptr;
    if (!m_target) {
        hide();
        return;
    }
    m_target->installEventFilter(this);
    if (auto* list = qobject_cast<QAbstractItemView*>(m_target.data()); list && list->selectionModel())
        m_currentRow = connect(list->selectionModel(), &QItemSelectionModel::currentChanged, this, &FocusRingOverlay::place);
    place();
}

void FocusRingOverlay::place()
{
    if (!m_target || !m_target->isVisible()) {
        hide();
        return;
    }
    QWidget* host = m_target->parentWidget();
    QRect around = m_target->geometry();
    // With a valid current index the ring surrounds that row inside the viewport instead of the
    // whole list.
    if (auto* list = qobject_cast<QAbstractItemView*>(m_target.data()); list && list->currentIndex().isValid()) {
        host = list->viewport();
        around = list->visualRect(list->currentIndex());
    }
    // A top-level target has no parent to draw in, so it gets no ring.
    if (!host)
        return hide();
    if (parentWidget() != host)
        setParent(host);
    // Kept inside its host, whose edge would cut it.
    setGeometry(around.adjusted(-kOutset, -kOutset, kOutset, kOutset).intersected(host->rect()));
    // Raised on every placement so sibling controls never cover the ring.
    raise();
    show();
    update();
}

bool FocusRingOverlay::eventFilter(QObject* watched, QEvent* event)
{
    // In the dark look this sees the FocusIn of every widget in the application; in the light look
    // only the target's.
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus arriving in another window leaves this window's last reason unchanged.
        if (m_window->isAncestorOf(static_cast<QWidget*>(watched)))
            m_byKeyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        // Another widget's FocusIn goes no further here, and is never consumed.
        if (watched != m_target)
            return false;
    }
    // The target's geometry and visibility changes re-place the ring; on Hide, place hides it
    // since the target is no longer visible.
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRingOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_look == Look::light) {
        OnboardingStyle::paintFocusRing(painter, rect(), kRadius);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(10, 132, 255), 2.5));
    // The 2.5 px pen is centred on the path, so the rectangle is inset by half that width to keep
    // the whole stroke inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25), kRadius - 1, kRadius - 1);
}
