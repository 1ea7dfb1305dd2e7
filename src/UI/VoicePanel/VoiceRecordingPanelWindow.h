#pragma once

#include "Foundation/Clock.h"
#include "UI/BackgroundMove.h"

#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

class RoundedCorners;

// The recording panel's window: a frameless, dark, floating tool window at the bottom centre of
// the screen of the window in front, above normal windows on every desktop, out of the task bar
// and pager. It never takes keyboard focus, so the application in front keeps it, and shows its
// tool tips all the same. Fades in and out and is translucent while a compositing manager runs,
// from whenever one starts; the user moves it by dragging its background and resizes it from a
// thin top and side margin.
class VoiceRecordingPanelWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int initialWidth = 480;
    static constexpr int initialHeight = 222;
    static constexpr int minimumWidth = 460;
    static constexpr double showDuration = 0.36;
    static constexpr double hideDuration = 0.28;
    static constexpr int resizeMargin = 4;
    static constexpr int bottomGap = 6;

    explicit VoiceRecordingPanelWindow(Clock& clock = Clock::shared(), QWidget* parent = nullptr);
    ~VoiceRecordingPanelWindow() override;

    // The area the window manager leaves free (without panels and docks) on the panel's screen
    // while it is shown, else on the screen it opens on; none without a screen.
    std::optional<QRect> visibleArea() const;
    // The largest panel for a work area: 40 narrower and 60 lower than it, never below the
    // minimum, yet never larger than the work area less the bottom gap; 1960 x 1940 without a screen.
    static QSize maximumSizeFor(const std::optional<QRect>& visibleArea, const QSize& minimum);
    // The smallest panel: the minimum, or less where a work area (a small screen, or one drawn at a
    // large scale) has no room for it.
    static QSize minimumSizeFor(const std::optional<QRect>& visibleArea, const QSize& minimum);

    // Centred at the bottom of the free area of the screen it opens on, bottomGap above its bottom
    // edge, keeping the width; never larger than the area has room for.
    void positionAtBottomCenter(int height);
    // As wide as its content needs (never below the opening width), or as wide as the user made
    // it once they changed its width; within its limits, about its centre (its top, bottom and
    // height stay).
    void fitWidth(int contentWidth);
    // Places the panel and fades it in from transparent. A fade-out still running is stopped and
    // its completion dropped.
    void showWithAnimation(int height);
    // Fades out, hides, restores full opacity, then calls completion.
    void hideWithAnimation(std::function<void()> completion);
    bool isFadingOut() const { return m_fade && m_fadingOut; }

    bool paintsTranslucent() const;

Q_SIGNALS:
    // After every size change, the user's or the program's.
    void resized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static QSize roomIn(const QRect& visibleArea); // the work area less the bottom gap
    void applyDesktopHints();
    Qt::Edges resizeEdges(const QPoint& pos) const;
    void startFade(double from, double to, double duration, bool easeOut, std::function<void()> done);
    void stopFade();

    Clock& m_clock;
    RoundedCorners* m_corners = nullptr;
    int m_fittedWidth = 0;          // the width last taken from the content
    std::optional<int> m_userWidth; // the width the user dragged it to, once they have
    Timer m_fade;
    bool m_fadingOut = false;
    BackgroundMove m_move;
};
