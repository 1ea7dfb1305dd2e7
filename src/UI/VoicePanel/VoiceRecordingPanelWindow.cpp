/*
 * Builds and drives the floating recording panel. The constructor sets the window flags and
 * derives size limits from the free screen area. positionAtBottomCenter and fitWidth then place
 * and widen the panel, and showWithAnimation and hideWithAnimation run an opacity fade on a
 * repeating Clock timer held in m_fade. roomIn, minimumSizeFor and maximumSizeFor all take the
 * bottom gap out of the area, so every limit leaves that gap free. Painting, mouse handling and
 * resizing all branch on what RoundedCorners reports about translucency, or on how close the
 * pointer is to the edges.
 */
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"

#include "Platform/X11/X11Connection.h"
#include "UI/FloatingWindows.h"
#include "UI/RoundedCorners.h"
#include "UI/ScreenPlacement.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPanelWindow, "brinvo.panel.window")

namespace {

constexpr double cornerRadius = 14;
// Sixty opacity steps a second: a 0.36 s show fade takes about 22 ticks, and a 0.28 s hide fade
// about 17.
constexpr double fadeFrameInterval = 1.0 / 60;

// The HUD material: white 0.08 at alpha 0.88 (opaque without a compositor).
QColor hudColor(bool translucent) { return QColor::fromRgbF(0.08f, 0.08f, 0.08f, translucent ? 0.88f : 1.0f); }


} // namespace

VoiceRecordingPanelWindow::VoiceRecordingPanelWindow(Clock& clock, QWidget* parent)
    : QWidget(parent,
        FloatingWindows::kind() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_clock(clock)
{
    m_corners = new RoundedCorners(*this, cornerRadius, [this] {
        if (!m_corners->translucent())
            setWindowOpacity(1.0); // a fade left half done shows again once a compositor comes
    });
    setAttribute(Qt::WA_ShowWithoutActivating);
    FloatingWindows::checkMappedPlace(this);
    // Never the active window: tool tips would show only for that.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setWindowTitle(QStringLiteral("Brinvo Recording"));
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    // The window is not visible yet, so visibleArea gives the opening area here. For example, an
    // area of 400 x 300 gives a room of 400 x 294, so the minimum 460 x 222 becomes 400 x 222.
    setMinimumSize(minimumSizeFor(visibleArea(), QSize(minimumWidth, initialHeight)));
    // The maximum is taken from the minimum just set, so it never falls below it.
    setMaximumSize(maximumSizeFor(visibleArea(), minimumSize()));
    resize(initialWidth, initialHeight);
}

VoiceRecordingPanelWindow::~VoiceRecordingPanelWindow() { stopFade(); }

bool VoiceRecordingPanelWindow::paintsTranslucent() const { return m_corners->translucent(); }

std::optional<QRect> VoiceRecordingPanelWindow::visibleArea() const
{
    // A shown panel on a screen uses that screen's free area. Otherwise the area the panel would
    // open on is used, and an empty area counts as no screen.
    const QRect area = isVisible() && screen() ? ScreenPlacement::freeArea(screen()) : ScreenPlacement::openingArea();
    if (area.isEmpty())
        return std::nullopt;
    return area;
}

QSize VoiceRecordingPanelWindow::maximumSizeFor(const std::optional<QRect>& area, const QSize& minimum)
{
    if (!area)
        return QSize(std::max(1960, minimum.width()), std::max(1940, minimum.height()));
    const QSize room = roomIn(*area);
    // For an area of 1920 x 1040 and a minimum of 460 x 222, the room is 1920 x 1034, so the
    // result is min(1880, 1920) x min(980, 1034) = 1880 x 980.
    return QSize(std::min(std::max(area->width() - 40, minimum.width()), room.width()),
        std::min(std::max(area->height() - 60, minimum.height()), room.height()));
}

QSize VoiceRecordingPanelWindow::minimumSizeFor(const std::optional<QRect>& area, const QSize& minimum)
{
    return area ? minimum.boundedTo(roomIn(*area)) : minimum;
}

QSize VoiceRecordingPanelWindow::roomIn(const QRect& area)
{
    // Both sides are at least 1, so an area only 4 high still yields a height of 1 rather than a
    // negative size.
    return QSize(std::max(area.width(), 1), std::max(area.height() - bottomGap, 1));
}

void VoiceRecordingPanelWindow::positionAtBottomCenter(int height)
{
    const QRect opening = ScreenPlacement::openingArea();
    const std::optional<QRect> area = opening.isEmpty() ? std::nullopt : std::optional<QRect>(opening);
    // With no opening area the window keeps its current geometry.
    if (!area)
        return;
    const QSize room = roomIn(*area);
    // Before the window has a width it uses initialWidth. Either way the width is cut to the room.
    const int w = std::min(width() > 0 ? width() : initialWidth, room.width());
    height = std::min(height, room.height());
    const int x = area->x() + area->width() / 2 - w / 2;
    // For an area at (0,0) of 1920 x 1040, a width of 480 and a height of 222, the panel lands at
    // x = 960 - 240 = 720 and y = 1040 - 6 - 222 = 812.
    const int y = area->y() + area->height() - bottomGap - height;
    setGeometry(x, y, w, height);
}

void VoiceRecordingPanelWindow::fitWidth(int contentWidth)
{
    // m_fittedWidth holds the width this method last set. A different current width means the user
    // dragged it, and from then on m_userWidth overrides the content width.
    if (m_fittedWidth && width() != m_fittedWidth)
        m_userWidth = width(); // nothing else changes it
    const std::optional<QRect> area = visibleArea();
    const int largest = maximumSizeFor(area, minimumSize()).width();
    // The lower bound is min(minimumWidth, largest), so std::clamp never gets a lower bound above
    // its upper one on a narrow area. For example, content 300 wide gives max(300, 480) = 480.
    const int w = std::clamp(m_userWidth.value_or(std::max(contentWidth, initialWidth)), std::min(int(minimumWidth), largest), largest);
    m_fittedWidth = w;
    if (w == width())
        return;
    int left = x() + width() / 2 - w / 2;
    if (area) // widened about its centre, yet on the screen
        left = std::clamp(left, area->left(), std::max(area->left(), area->left() + area->width() - w));
    setGeometry(left, y(), w, height());
    FloatingWindows::keepWhereAsked(this);
}

void VoiceRecordingPanelWindow::showWithAnimation(int height)
{
    stopFade(); // a running fade-out must not hide the panel we show now
    positionAtBottomCenter(height);
    FloatingWindows::prepareToShow(this);
    // Without translucency the window shows opaque at once, and the fade's steps leave the opacity
    // alone.
    if (paintsTranslucent())
        setWindowOpacity(0.0);
    show();
    raise();
    startFade(0.0, 1.0, showDuration, true, {});
}

void VoiceRecordingPanelWindow::hideWithAnimation(std::function<void()> completion)
{
    stopFade();
    // This is set after stopFade, because stopFade clears the flag.
    m_fadingOut = true;
    // The closure checks self before touching the window. Completion runs even when the window is
    // gone.
    QPointer<VoiceRecordingPanelWindow> self(this);
    startFade(windowOpacity(), 0.0, hideDuration, false, [self, completion = std::move(completion)] {
        if (self) {
            self->hide();
            // Full opacity is restored so that a later show without translucency is not left
            // invisible.
            self->setWindowOpacity(1.0);
        }
        if (completion)
            completion();
    });
}

void VoiceRecordingPanelWindow::startFade(
    double from, double to, double duration, bool easeOut, std::function<void()> done)
{
    // Progress is elapsed clock time over duration. For example, 0.14 s into a 0.28 s fade-out
    // gives t = 0.5, InCubic gives 0.125, and the opacity goes from 1.0 to 0.875.
    const double start = m_clock.monotonicNow();
    const QEasingCurve curve(easeOut ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    auto step = [this, start, from, to, duration, curve, done = std::move(done)] {
        const double t = std::clamp((m_clock.monotonicNow() - start) / duration, 0.0, 1.0);
        if (paintsTranslucent()) // opacity shows only with a compositing manager
            setWindowOpacity(from + (to - from) * curve.valueForProgress(t));
        // Every tick before t reaches 1.0 only sets the opacity. The final tick stops the timer
        // before running done.
        if (t < 1.0)
            return;
        const std::function<void()> finish = done; // stopping the fade releases this closure
        stopFade();
        if (finish)
            finish();
    };
    m_fade = m_clock.scheduleRepeating(fadeFrameInterval, this, std::move(step));
}

void VoiceRecordingPanelWindow::stopFade()
{
    // Cancel before reset so no further step runs. Clearing m_fadingOut makes isFadingOut false
    // afterwards.
    if (m_fade)
        m_fade->cancel();
    m_fade.reset();
    m_fadingOut = false;
}

void VoiceRecordingPanelWindow::showEvent(QShowEvent* event)
{
    applyDesktopHints();
    QWidget::showEvent(event);
}

void VoiceRecordingPanelWindow::applyDesktopHints()
{
    // Without an X11 connection no hints are set.
    if (!X11Connection::connection())
        return;
    X11Connection::setPanelDesktopHints(
        quint32(winId()), { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER" });
    qCDebug(lcPanelWindow) << "desktop hints set on" << Qt::hex << quint32(winId());
}

void VoiceRecordingPanelWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (paintsTranslucent()) {
        // Source mode first clears the whole backing store to transparent, so the corners outside
        // the rounded path hold no earlier pixels.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        p.fillPath(path, hudColor(true));
    } else {
        p.fillRect(rect(), hudColor(false));
    }
}

void VoiceRecordingPanelWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Emitted after the base handling, so receivers see the new size.
    Q_EMIT resized();
}

Qt::Edges VoiceRecordingPanelWindow::resizeEdges(const QPoint& pos) const
{
    Qt::Edges edges;
    // There is no bottom edge, so the panel cannot be resized from its bottom. The left edge is
    // tested before the right, so on a window 8 or fewer pixels wide, left wins.
    if (pos.y() < resizeMargin)
        edges |= Qt::TopEdge;
    if (pos.x() < resizeMargin)
        edges |= Qt::LeftEdge;
    else if (pos.x() >= width() - resizeMargin)
        edges |= Qt::RightEdge;
    return edges;
}

void VoiceRecordingPanelWindow::mousePressEvent(QMouseEvent* event)
{
    // Other buttons, and a widget without a native window, go to the default handling.
    if (event->button() != Qt::LeftButton || !windowHandle()) {
        QWidget::mousePressEvent(event);
        return;
    }
    const Qt::Edges edges = resizeEdges(event->position().toPoint());
    // Near an edge the window manager takes over the resize. Anywhere else the press starts a
    // background drag.
    if (edges)
        windowHandle()->startSystemResize(edges);
    else
        m_move.press(event);
    event->accept();
}

void VoiceRecordingPanelWindow::mouseReleaseEvent(QMouseEvent* event)
{
    // Released on every button release, so a drag never outlives the press.
    m_move.release();
    QWidget::mouseReleaseEvent(event);
}

void VoiceRecordingPanelWindow::mouseMoveEvent(QMouseEvent* event)
{
    // While BackgroundMove handles the move, the cursor is not reshaped.
    if (m_move.move(this, event)) {
        event->accept();
        return;
    }
    const Qt::Edges edges = resizeEdges(event->position().toPoint());
    // Top corners get diagonal cursors, and the top edge alone gets a vertical one. A side edge
    // alone gets a horizontal one.
    if (edges == (Qt::TopEdge | Qt::LeftEdge))
        setCursor(Qt::SizeFDiagCursor);
    else if (edges == (Qt::TopEdge | Qt::RightEdge))
        setCursor(Qt::SizeBDiagCursor);
    else if (edges & Qt::TopEdge)
        setCursor(Qt::SizeVerCursor);
    else if (edges)
        setCursor(Qt::SizeHorCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}
