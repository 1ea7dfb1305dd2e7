#include "UI/WindowPresentation.h"

#include "Platform/ActivationPolicy.h"
#include "Platform/X11/X11StartupActivation.h"
#include "UI/ScreenPlacement.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLayout>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace WindowPresentation {
namespace {

constexpr const char* kDesignSize = "brinvoDesignSize";
constexpr const char* kContent = "brinvoContent";
constexpr const char* kResizable = "brinvoResizable";
constexpr const char* kFittedMargins = "brinvoFittedMargins";
constexpr const char* kWatched = "brinvoFrameWatched";

class CloseWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close || event->type() == QEvent::Hide)
            ActivationPolicy::set(ActivationPolicy::Policy::accessory);
        return QObject::eventFilter(watched, event);
    }
};

// The window manager's frame around the window (none around a frameless one). Before a window was ever framed it has none to
// tell: the last frame seen on any of the program's windows stands in, so the title bar is
// counted from the first opening on.
QMargins frameMargins(const QWidget* window)
{
    static QMargins lastSeen;
    if (window->windowFlags().testFlag(Qt::FramelessWindowHint))
        return {};
    const QWindow* handle = window->windowHandle();
    const QMargins margins = handle && window->isVisible() ? handle->frameMargins() : QMargins();
    if (!margins.isNull())
        lastSeen = margins;
    return margins.isNull() ? lastSeen : margins;
}

QRect availableArea()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The size content asks for at least width wide: its size hint, with the height its text takes
// where it wraps. That height is taken at the width a vertical scroll bar would leave: the scroll
// area keeps a bar it once showed as long as the content needs more height at that width. Laid out
// at the width first, so that what wraps by its own width has its lines; then given back the size
// its scroll area gave it, which it keeps where the window's size does not change.
QSize wantedSize(QWidget* content, int width)
{
    const QSize given = content->size();
    content->resize(std::max(width, content->width()), content->height());
    for (int pass = 0; pass < 3; ++pass) {
        if (content->layout())
            content->layout()->activate();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    const QSize hint = content->sizeHint();
    const int wide = std::max(width, hint.width());
    const int bar = content->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, content);
    const QSize wanted { wide, content->hasHeightForWidth() ? content->heightForWidth(wide - bar) : hint.height() };
    content->resize(given);
    return wanted;
}

// The client size the window takes in room: a window holding content the size its content asks
// for, never less than its design size (a resizable one keeps what it has beyond that); any other
// window its own size. Bounded to room.
QSize fittedSize(QWidget* window, const QSize& room)
{
    const QSize design = window->property(kDesignSize).toSize();
    if (!design.isValid())
        return window->size().boundedTo(room);
    const bool resizable = window->property(kResizable).toBool();
    QSize wanted = design;
    if (auto* content = qobject_cast<QWidget*>(window->property(kContent).value<QObject*>()))
        wanted = wanted.expandedTo(wantedSize(content, resizable ? std::max(window->width(), design.width()) : design.width()));
    return (resizable ? window->size().expandedTo(wanted) : wanted).boundedTo(room);
}

void applySize(QWidget* window, const QSize& size, const QSize& room)
{
    const QSize design = window->property(kDesignSize).toSize();
    if (!design.isValid()) {
        window->setMinimumSize(window->minimumSize().boundedTo(room));
        window->resize(size);
    } else if (window->property(kResizable).toBool()) {
        window->setMinimumSize(design.boundedTo(room));
        window->resize(size);
    } else {
        window->setFixedSize(size);
    }
}

QSize roomIn(const QRect& area, const QMargins& frame) { return area.size().shrunkBy(frame).expandedTo(QSize(120, 80)); }

void noteFrame(QWidget* window, const QMargins& frame)
{
    window->setProperty(kFittedMargins, QVariant::fromValue(QList<int> { frame.left(), frame.top(), frame.right(), frame.bottom() }));
}

// Sizes the window so that it and its frame fit in area, then centres the frame there. A window
// holding content takes the size its content asks for, never less than its design size.
void fitAndCentre(QWidget* window, const QRect& area)
{
    if (area.isEmpty())
        return;
    const QMargins frame = frameMargins(window);
    noteFrame(window, frame);
    const QSize room = roomIn(area, frame);
    applySize(window, fittedSize(window, room), room);
    const QSize outer = window->size().grownBy(frame);
    QPoint origin = area.center() - QPoint(outer.width() / 2, outer.height() / 2) + QPoint(1, 1);
    origin.setX(std::max(origin.x(), area.left()));
    origin.setY(std::max(origin.y(), area.top()));
    // Placed by its client area: the frame goes around it, whatever the window manager did before.
    window->setGeometry(QRect(origin + QPoint(frame.left(), frame.top()), window->size()));
}

// Sizes a shown window again for what its content asks for now, where it is: it moves only as
// far as keeps it and its frame inside area. A window still opening, not yet on the screen, is
// left as it is: moved while the window manager maps it, it would be placed anew.
void refitInPlace(QWidget* window, const QRect& area)
{
    if (area.isEmpty() || !window->isVisible() || (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    if (!window->windowHandle() || !window->windowHandle()->isExposed())
        return;
    const QMargins frame = frameMargins(window);
    const QSize room = roomIn(area, frame);
    const QSize size = fittedSize(window, room);
    if (size == window->size())
        return;
    const QPoint at = window->geometry().topLeft();
    applySize(window, size, room);
    const QRect outer = QRect(at, size).marginsAdded(frame);
    const int dx = std::max(area.left() - outer.left(), std::min(0, area.right() - outer.right()));
    const int dy = std::max(area.top() - outer.top(), std::min(0, area.bottom() - outer.bottom()));
    noteFrame(window, frame);
    window->setGeometry(QRect(at + QPoint(dx, dy), size));
}

// Has the scroll area decide its scroll bars again whenever its content's layout changed: the
// area itself hears only of the content's resizing, so a bar shown for a layout not yet settled
// would stay. The window is fitted again for the content as it is now, once the change settled.
class ContentWatcher : public QObject {
public:
    ContentWatcher(QScrollArea* scroll, QWidget* window)
        : QObject(scroll)
        , m_scroll(scroll)
        , m_window(window)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest) {
            QCoreApplication::postEvent(m_scroll, new QEvent(QEvent::LayoutRequest));
            if (!m_pending && m_window->isVisible()) {
                m_pending = true;
                QMetaObject::invokeMethod(this, [this] {
                    m_pending = false;
                    refitInPlace(m_window, availableArea());
                }, Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QScrollArea* m_scroll;
    QWidget* m_window;
    bool m_pending = false;
};

// Fits the window again once the window manager has framed it: the frame is known only then, by
// the first exposure of the window. Exposed, it is fitted to its content where it is: what the
// content asked for while the window was still opening was left until then.
class FrameWatcher : public QObject {
public:
    explicit FrameWatcher(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose)
            m_exposed = true;
        if ((event->type() == QEvent::Expose || event->type() == QEvent::Move) && !m_pending) {
            m_pending = true;
            QMetaObject::invokeMethod(this, [this] { check(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void check()
    {
        m_pending = false;
        const bool exposed = std::exchange(m_exposed, false);
        if (!m_window->isVisible() || !m_window->windowHandle())
            return;
        const QMargins now = frameMargins(m_window);
        const QList<int> fitted = m_window->property(kFittedMargins).value<QList<int>>();
        const QMargins used = fitted.size() == 4 ? QMargins(fitted[0], fitted[1], fitted[2], fitted[3]) : QMargins();
        if (now.isNull() || now == used) {
            if (exposed)
                refitInPlace(m_window, availableArea());
            return;
        }
        // By the margins just read: the widget's frame geometry may still hold the frame before.
        if (availableArea().contains(m_window->geometry().marginsAdded(now)))
            noteFrame(m_window, now);
        else
            fitAndCentre(m_window, availableArea());
    }

    QWidget* m_window;
    bool m_pending = false;
    bool m_exposed = false;
};

} // namespace

void fitCentred(QWidget* window)
{
    fitAndCentre(window, ScreenPlacement::openingArea());
}

void presentCentred(QWidget* window)
{
    ActivationPolicy::set(ActivationPolicy::Policy::regular);
    window->winId(); // the native window, whose events tell when it is framed
    if (!window->property(kWatched).toBool() && window->windowHandle()) {
        window->setProperty(kWatched, true);
        window->windowHandle()->installEventFilter(new FrameWatcher(window));
    }
    fitAndCentre(window, availableArea());
    // An iconified window stays iconified through show(): map it again first.
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    // Opened for a launch (a second start): the launch's token lets it take the focus.
    X11StartupActivation::present(quint32(window->winId()));
    ActivationPolicy::activateIgnoringOtherApps();
}

void returnToAccessoryOnClose(QWidget* window)
{
    window->installEventFilter(new CloseWatcher(window));
}

void closeOnEscape(QWidget* window)
{
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window, [window] { window->close(); });
}

QScrollArea* holdContent(QWidget* window, QWidget* content, QSize designSize, bool resizable, QSize leastSize)
{
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(window);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    QPalette pal = scroll->palette();
    pal.setColor(QPalette::Window, window->palette().color(QPalette::Window));
    scroll->setPalette(pal);
    content->setMinimumSize(leastSize.isValid() ? leastSize.boundedTo(designSize) : designSize);
    scroll->setWidget(content);
    content->installEventFilter(new ContentWatcher(scroll, window));
    layout->addWidget(scroll);
    window->setProperty(kDesignSize, designSize);
    window->setProperty(kResizable, resizable);
    window->setProperty(kContent, QVariant::fromValue(static_cast<QObject*>(content)));
    if (resizable)
        window->setMinimumSize(designSize);
    else
        window->setFixedSize(designSize);
    // The focus moving from one control to another out of view scrolls it into view (not the
    // focus a window gives its first control when it opens).
    QObject::connect(qApp, &QApplication::focusChanged, scroll, [scroll](QWidget* before, QWidget* now) {
        QWidget* content = scroll->widget();
        if (before && now && content && content->isAncestorOf(before) && content->isAncestorOf(now))
            scroll->ensureWidgetVisible(now, 8, 8);
    });
    return scroll;
}

} // namespace WindowPresentation
