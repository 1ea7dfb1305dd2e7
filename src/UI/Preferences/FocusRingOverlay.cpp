/*
 * Draws a focus ring around whichever widget inside the window holds the keyboard focus. The
 * application's focusChanged signal drives follow, which moves an event filter onto the new target
 * and, for item views, also listens for the current row. Follow, that filter and the row signal
 * all end in place, which reparents the overlay into the target's parent (or a list's viewport)
 * and sizes it to the target's rectangle grown by kOutset. paintEvent then paints the ring over
 * the overlay's whole rect.
 */
#include "UI/Preferences/FocusRingOverlay.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QPainter>

namespace {
constexpr double kRadius = 7;
} // namespace

FocusRingOverlay* FocusRingOverlay::install(QWidget* window)
{
    // The overlay is a child of window, so Qt deletes it with window; the caller need not keep or
    // free the returned pointer.
    return new FocusRingOverlay(window);
}

FocusRingOverlay::FocusRingOverlay(QWidget* window)
    : QWidget(window)
    , m_window(window)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // The lambda is connected with this as context, so it stops being called once the overlay is
    // destroyed.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
}

void FocusRingOverlay::follow(QWidget* focused)
{
    // The old target's filter and row connection go first, so only one control at a time can move
    // the ring.
    if (m_target)
        m_target->removeEventFilter(this);
    disconnect(m_currentRow);
    // Focus moving outside window, or to no widget, hides the ring instead of tracking a foreign
    // control.
    m_target = focused && m_window->isAncestorOf(focused) ? focused : nullptr;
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
    if (auto* list = qobject_cast<QAbstractItemView*>(m_target.data()); list && list->currentIndex().isValid()) {
        host = list->viewport();
        around = list->visualRect(list->currentIndex());
    }
    if (!host)
        return hide();
    // Reparenting into the host makes the ring share the control's coordinates and clipping,
    // because geometry() and visualRect are both in host coordinates. For example, a control at
    // (10,10) sized 100x20 gets a ring at (6,6) sized 108x28, before it is clipped.
    if (parentWidget() != host)
        setParent(host);
    // Kept inside its host, whose edge would cut it.
    setGeometry(around.adjusted(-kOutset, -kOutset, kOutset, kOutset).intersected(host->rect()));
    raise();
    show();
    update();
}

bool FocusRingOverlay::eventFilter(QObject* watched, QEvent* event)
{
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
    // The base result is returned, so the filter never swallows the target's events.
    return QWidget::eventFilter(watched, event);
}

void FocusRingOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    OnboardingStyle::paintFocusRing(painter, rect(), kRadius);
}
