#pragma once

#include "Foundation/Clock.h"

#include <QObject>
#include <QPoint>

#include <functional>

class QMouseEvent;
class QScrollBar;
class QVariantAnimation;
class QWheelEvent;
class TranscriptCardListView;

// Scrolls the history panel's row of cards: dragging it with the mouse, with momentum after the
// release, the wheel, and the thin overlay scroller over its bottom edge that shows only while the
// row scrolls.
class CardRowScroller final : public QObject {
    Q_OBJECT
public:
    static constexpr double scrollerIdleHideDelay = 0.8;
    static constexpr double panMomentumProjection = 0.18;
    static constexpr double panMomentumDuration = 0.24;

    // loadMoreIfNeeded runs when a drag's momentum ends and when a drag ends.
    CardRowScroller(TranscriptCardListView* view, Clock& clock, std::function<void()> loadMoreIfNeeded,
        QObject* parent = nullptr);
    ~CardRowScroller() override;

    QScrollBar* overlayScroller() const { return m_scroller; }

    // Dragging the row scrolls it, with momentum after the release; answers whether the event
    // moved or ended a drag (such a release is no click).
    bool handleCollectionPan(const QMouseEvent& mouse);
    // The left button is down on the row since a press that may start a drag.
    bool isPanPressed() const { return m_panPressed; }
    // The press ends as no drag and its release as no click.
    void cancelPan() { m_panPressed = false; }
    // A wheel or touchpad turn scrolls the row by its larger axis.
    void scrollByWheel(const QWheelEvent& wheel);

    void revealHorizontalScrollerTemporarily();
    void hideHorizontalScroller(bool animated);
    // Drops the pending fade-out and hides the scroller at once.
    void hideHorizontalScrollerNow();

private:
    void applyPanMomentum(double velocityX);
    // An offset of the row limited to its scroll range.
    int clampedHorizontalOffset(int offset) const;

    TranscriptCardListView* m_view;
    Clock& m_clock;
    std::function<void()> m_loadMoreIfNeeded;
    QScrollBar* m_scroller = nullptr;
    QVariantAnimation* m_scrollerFade = nullptr;
    QVariantAnimation* m_momentum = nullptr;
    Timer m_scrollerHideWorkItem;

    // Drag to scroll.
    bool m_panPressed = false;
    bool m_panning = false;
    QPoint m_panStartPoint;
    int m_panStartOffsetX = 0;
    QPoint m_panLastPoint;
    quint64 m_panLastTime = 0;
    double m_panVelocityX = 0;
};
