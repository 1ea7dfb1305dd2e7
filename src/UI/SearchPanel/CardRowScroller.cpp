/*
 * Drives the horizontal scrolling of the card list view from mouse drags, wheel events and a
 * momentum animation after a drag. All three write to the view's own horizontal scroll bar. A
 * separate overlay bar mirrors that bar's range and value both ways. It fades in on each drag move
 * and when momentum ends, then fades out after an idle delay scheduled on the injected clock. The
 * drag state lives in the pan fields from press through move to release, and the release hands the
 * last measured velocity to the momentum animation.
 */
#include "UI/SearchPanel/CardRowScroller.h"

#include "UI/SearchPanel/TranscriptCardList.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// This is the Manhattan distance in pixels a pressed pointer must move before the press counts as
// a drag; smaller jitter leaves it a click.
constexpr int kDragThreshold = 4;

} // namespace

CardRowScroller::CardRowScroller(TranscriptCardListView* view, Clock& clock, std::function<void()> loadMoreIfNeeded,
    QObject* parent)
    : QObject(parent)
    , m_view(view)
    , m_clock(clock)
    , m_loadMoreIfNeeded(std::move(loadMoreIfNeeded))
{
    // The overlay scroller: a thin bar over the bottom of the row, shown only while it scrolls.
    m_scroller = new QScrollBar(Qt::Horizontal, m_view);
    m_scroller->setFixedHeight(8);
    m_scroller->setStyleSheet(QStringLiteral(
        "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }"
        "QScrollBar::handle:horizontal { background: rgba(255, 255, 255, 0.45); border-radius: 3px; min-width: 24px; margin: 1px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
    auto* scrollerOpacity = new QGraphicsOpacityEffect(m_scroller);
    scrollerOpacity->setOpacity(0);
    m_scroller->setGraphicsEffect(scrollerOpacity);
    m_scroller->hide();
    QScrollBar* hbar = m_view->horizontalScrollBar();
    // The two bars mirror each other both ways; setting an equal value emits no further
    // valueChanged, so they do not loop.
    connect(hbar, &QScrollBar::rangeChanged, m_scroller, &QScrollBar::setRange);
    connect(hbar, &QScrollBar::valueChanged, m_scroller, &QScrollBar::setValue);
    connect(m_scroller, &QScrollBar::valueChanged, hbar, &QScrollBar::setValue);
    m_scrollerFade = new QVariantAnimation(this);
    connect(m_scrollerFade, &QVariantAnimation::valueChanged, this, [this, scrollerOpacity](const QVariant& v) {
        scrollerOpacity->setOpacity(v.toDouble());
        // The bar is hidden at zero opacity so that an invisible bar takes no mouse input.
        m_scroller->setVisible(v.toDouble() > 0);
    });

    m_momentum = new QVariantAnimation(this);
    // The duration constant is in seconds and Qt takes milliseconds, so 0.24 becomes 240 ms.
    m_momentum->setDuration(int(panMomentumDuration * 1000));
    m_momentum->setEasingCurve(QEasingCurve::OutQuad);
    connect(m_momentum, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& v) { m_view->horizontalScrollBar()->setValue(int(std::lround(v.toDouble()))); });
    connect(m_momentum, &QVariantAnimation::finished, this, [this] {
        revealHorizontalScrollerTemporarily();
        m_loadMoreIfNeeded();
    });
}

CardRowScroller::~CardRowScroller()
{
    // Cancelling the pending hide keeps it from running once this object is gone.
    if (m_scrollerHideWorkItem)
        m_scrollerHideWorkItem->cancel();
}

void CardRowScroller::revealHorizontalScrollerTemporarily()
{
    if (m_scrollerHideWorkItem)
        m_scrollerHideWorkItem->cancel();
    m_scrollerFade->stop();
    // The bar is laid full width one pixel above the view's bottom edge and raised over the cards
    // on each reveal, since the view may have been resized in the meantime.
    m_scroller->setGeometry(0, m_view->height() - m_scroller->height() - 1, m_view->width(), m_scroller->height());
    m_scroller->raise();
    m_scrollerFade->setDuration(80);
    // The fade starts from the current opacity, so a reveal during a fade-out turns it around
    // without a jump.
    m_scrollerFade->setStartValue(static_cast<QGraphicsOpacityEffect*>(m_scroller->graphicsEffect())->opacity());
    m_scrollerFade->setEndValue(1.0);
    m_scrollerFade->start();
    QPointer<CardRowScroller> self(this);
    // Each reveal replaces the scheduled hide, so the bar fades out only after 0.8 s with no
    // further reveal; the QPointer skips the hide if the scroller has been destroyed.
    m_scrollerHideWorkItem = m_clock.schedule(scrollerIdleHideDelay, this, [self] {
        if (self)
            self->hideHorizontalScroller(true);
    });
}

void CardRowScroller::hideHorizontalScroller(bool animated)
{
    m_scrollerFade->stop();
    auto* effect = static_cast<QGraphicsOpacityEffect*>(m_scroller->graphicsEffect());
    if (!animated) {
        effect->setOpacity(0);
        m_scroller->hide();
        return;
    }
    m_scrollerFade->setDuration(200);
    m_scrollerFade->setStartValue(effect->opacity());
    m_scrollerFade->setEndValue(0.0);
    m_scrollerFade->start();
}

void CardRowScroller::hideHorizontalScrollerNow()
{
    if (m_scrollerHideWorkItem)
        m_scrollerHideWorkItem->cancel();
    m_scrollerHideWorkItem.reset();
    hideHorizontalScroller(false);
}

void CardRowScroller::applyPanMomentum(double velocityX)
{
    QScrollBar* hbar = m_view->horizontalScrollBar();
    const int start = hbar->value();
    // The target projects the release velocity ahead. For example, at -1000 px/s (a leftward
    // drag), start 200 goes to 200 + 180 = 380, then is clamped to the scroll range.
    const int target = clampedHorizontalOffset(int(std::lround(start - velocityX * panMomentumProjection)));
    // A move of a pixel or less is skipped, so a slow release starts no animation.
    if (std::abs(target - start) <= 1)
        return;
    m_momentum->stop();
    m_momentum->setStartValue(double(start));
    m_momentum->setEndValue(double(target));
    m_momentum->start();
}

int CardRowScroller::clampedHorizontalOffset(int offset) const
{
    return std::clamp(offset, 0, m_view->horizontalScrollBar()->maximum());
}

bool CardRowScroller::handleCollectionPan(const QMouseEvent& mouse)
{
    const QPoint pos = mouse.position().toPoint();
    switch (mouse.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // A press halts any running momentum where it is; returning false leaves the press to its
        // usual handling.
        m_momentum->stop();
        m_panPressed = true;
        m_panning = false;
        m_panStartPoint = m_panLastPoint = pos;
        m_panStartOffsetX = m_view->horizontalScrollBar()->value();
        m_panLastTime = mouse.timestamp();
        m_panVelocityX = 0;
        if (m_scrollerHideWorkItem)
            m_scrollerHideWorkItem->cancel();
        return false;
    case QEvent::MouseMove:
        if (!m_panPressed)
            return false;
        if (!m_panning && (pos - m_panStartPoint).manhattanLength() >= kDragThreshold)
            m_panning = true;
        if (m_panning) {
            // Velocity comes from the last move alone, in pixels per second, and a zero time gap
            // keeps the previous value. For example, 12 px in 8 ms gives 1500 px/s.
            const quint64 dt = mouse.timestamp() - m_panLastTime;
            if (dt > 0)
                m_panVelocityX = double(pos.x() - m_panLastPoint.x()) * 1000.0 / double(dt);
            m_panLastPoint = pos;
            m_panLastTime = mouse.timestamp();
            // The offset is measured from the press rather than accumulated, so it cannot drift.
            // For example, moving 30 px right from offset 100 gives 70.
            m_view->horizontalScrollBar()->setValue(
                clampedHorizontalOffset(m_panStartOffsetX - (pos.x() - m_panStartPoint.x())));
            revealHorizontalScrollerTemporarily();
        }
        // Moves below the threshold are not consumed.
        return m_panning;
    case QEvent::MouseButtonRelease:
        if (!m_panPressed)
            return false;
        m_panPressed = false;
        // A release with no drag before it stays a click.
        if (!m_panning)
            return false;
        m_panning = false;
        applyPanMomentum(m_panVelocityX);
        m_loadMoreIfNeeded();
        return true;
    default:
        return false;
    }
}

void CardRowScroller::scrollByWheel(const QWheelEvent& wheel)
{
    QScrollBar* hbar = m_view->horizontalScrollBar();
    const QPoint pixels = wheel.pixelDelta();
    const QPoint angle = wheel.angleDelta();
    int delta = 0;
    if (!pixels.isNull())
        delta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
    else
        delta = (std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y()) / 2;
    // A negative delta, as from turning the wheel down, moves the row forward; the scroll bar
    // clamps the result to its range.
    hbar->setValue(hbar->value() - delta);
}
