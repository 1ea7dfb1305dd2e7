/*
 * Shows a popup grid of the windows that can be attached as a screenshot, with a button that
 * reports "No screenshot". show() calls refresh(), which bumps a shared generation counter, shows
 * a loading status and starts a worker thread. The worker lists the windows and posts the list to
 * the main thread, then makes thumbnails one at a time and posts each one. applyList and
 * applyThumbnail ignore anything posted under an older generation, and hideEvent bumps the counter
 * again so no stale work lands. A click on a cell or on the button reports through onSelect and
 * then closes the popup.
 */
#include "UI/AIAssist/WindowPickerPopover.h"

#include "Foundation/MainThread.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/DarkControls.h"
#include "UI/SymbolCatalog.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtConcurrent>

using namespace AIAssistColors;

namespace {

constexpr int kCellWidth = WindowPickerPopover::cellWidth;
constexpr int kCellHeight = WindowPickerPopover::cellHeight;

} // namespace

WindowPickerCell::WindowPickerCell(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("cell"));
    setFixedSize(kCellWidth, kCellHeight);
    setCursor(Qt::PointingHandCursor);
    // Sets the resting 1px border before any hover, so a new cell is never drawn unstyled.
    setHighlighted(false);

    m_thumbnail = new QLabel(this);
    // The thumbnail fills the top of the card inside a 6px inset: 132 - 12 = 120 wide and 70 high.
    m_thumbnail->setGeometry(6, 6, kCellWidth - 12, 70);
    m_thumbnail->setAlignment(Qt::AlignCenter);
    m_thumbnail->setStyleSheet(QStringLiteral("background: rgba(0,0,0,0.25); border-radius: 4px; border: none;"));
    m_icon = new QLabel(this);
    // The icon sits 4px below the thumbnail at y = 80, and the title and app lines are laid out
    // from it.
    m_icon->setGeometry(6, 6 + 70 + 4, 14, 14);
    m_icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    m_title = label(10, QFont::Medium, 1.0, this);
    // The title starts right of the icon at x = 24 and is raised 1px to line up with the icon; its
    // width is 132 - 30 = 102.
    m_title->setGeometry(6 + 14 + 4, 6 + 70 + 4 - 1, kCellWidth - 6 - 14 - 4 - 6, 16);
    m_app = label(9, QFont::Normal, 0.6, this);
    // The app line runs under both icon and title at y = 96; with height 13 it ends at 109, inside
    // the 110-high card.
    m_app->setGeometry(6, 6 + 70 + 4 + 16, kCellWidth - 12, 13);
    m_checkmark = new QLabel(this);
    // Puts the check in the thumbnail's top-right corner: x = 132 - 26 = 106, y = 10.
    m_checkmark->setGeometry(kCellWidth - 6 - 4 - 16, 6 + 4, 16, 16);
    m_checkmark->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    m_checkmark->setAccessibleName(QStringLiteral("Selected"));
    m_checkmark->setPixmap(QPixmap::fromImage(SymbolCatalog::image(QStringLiteral("checkmark.circle.fill"), 16, QColor(10, 132, 255))));
    m_checkmark->hide();
}

void WindowPickerCell::configure(const CapturableWindow& window, const QImage& thumbnail, bool isSelected)
{
    const QSize area = m_thumbnail->size();
    // The image is scaled to fit 120x70 while keeping its aspect ratio; a null thumbnail clears
    // the view instead of keeping an old image.
    m_thumbnail->setPixmap(thumbnail.isNull() ? QPixmap()
                                              : QPixmap::fromImage(thumbnail.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // A window whose program names no icon shows a generic window.
    const qreal ratio = devicePixelRatioF();
    // The icon is drawn at device pixels and then tagged with the ratio, so at ratio 2 a 28x28
    // image shows as 14 logical pixels and stays sharp.
    const QSize side = QSize(14, 14) * ratio;
    QPixmap pixmap = QPixmap::fromImage(window.appIcon.isNull()
            ? SymbolCatalog::image(QStringLiteral("macwindow"), side.width(), white(0.7))
            : window.appIcon.scaled(side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    m_icon->setPixmap(pixmap);
    // For an untitled window the app name moves up to the title line and the second line is left
    // empty, so the name is not shown twice.
    const bool untitled = window.title.isEmpty();
    const QString title = untitled ? window.appName : window.title;
    const QString app = untitled ? QString() : window.appName;
    // The text is elided to the label's current width; the tooltip keeps the full title.
    m_title->setText(m_title->fontMetrics().elidedText(title, Qt::ElideRight, m_title->width()));
    m_title->setToolTip(title);
    m_app->setText(m_app->fontMetrics().elidedText(app, Qt::ElideRight, m_app->width()));
    m_checkmark->setVisible(isSelected);
}

void WindowPickerCell::setHighlighted(bool on)
{
    // Hover only swaps the border, from a faint 1px line to a 2px blue one; the fill stays the
    // same.
    setStyleSheet(on ? QStringLiteral("#cell { background: rgba(255,255,255,0.06); border: 2px solid rgb(10,132,255); border-radius: 8px; }")
                     : QStringLiteral("#cell { background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.1); border-radius: 8px; }"));
}

void WindowPickerCell::enterEvent(QEnterEvent*)
{
    setHighlighted(true);
}

void WindowPickerCell::leaveEvent(QEvent*)
{
    setHighlighted(false);
}

void WindowPickerCell::mouseReleaseEvent(QMouseEvent* event)
{
    // The signal is emitted only when the release lands inside the cell, so pressing and then
    // dragging out cancels the choice.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

QString WindowPickerPopover::noPermissionText()
{
    return QStringLiteral("Window screenshots need an X11 display; Brinvo cannot capture windows in this session.");
}

// Qt::Popup makes Qt close the widget on a click outside it, which reaches hideEvent without
// calling onSelect.
WindowPickerPopover::WindowPickerPopover(std::shared_ptr<WindowScreenshotService> service, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint)
    , m_service(service ? std::move(service) : std::make_shared<WindowScreenshotService>())
{
    setObjectName(QStringLiteral("picker"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#picker { background: rgb(38,38,40); border: 1px solid rgba(255,255,255,0.12); }"));

    m_title = label(12, QFont::DemiBold, 1.0, this);
    m_title->setText(QStringLiteral("Attach a window screenshot"));
    m_title->move(12, 10);
    m_title->adjustSize();

    m_detach = new QPushButton(QStringLiteral("No screenshot"), this);
    m_detach->setFlat(true);
    m_detach->setCursor(Qt::PointingHandCursor);
    m_detach->setFont(AIAssistColors::font(10, QFont::Medium));
    m_detach->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; }").arg(css(white(0.85))));
    m_detach->adjustSize();
    connect(m_detach, &QPushButton::clicked, this, &WindowPickerPopover::detachTapped);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DarkControls::applyScrollBars(*m_scroll);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    m_gridHost = new QWidget();
    m_gridHost->setAutoFillBackground(false);
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(cellSpacing, cellSpacing, cellSpacing, cellSpacing);
    m_grid->setSpacing(cellSpacing);
    m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_scroll->setWidget(m_gridHost);
    m_scroll->setWidgetResizable(true);
    m_gridHost->setAutoFillBackground(false); // setWidget turns the light fill back on

    m_status = label(11, QFont::Normal, 0.6, this);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->hide();
    // Gives the popup a size before its first opening; with no windows yet this is one empty
    // cell's width.
    fitToContent();
}

// The first pixel below the title, plus an 8px gap.
int WindowPickerPopover::gridTop() const { return m_title->geometry().bottom() + 1 + 8; }

void WindowPickerPopover::fitToContent()
{
    // The narrowest width that fits the header: 12px margin, title, 24px gap, button, 12px margin.
    const int header = 12 + m_title->width() + 24 + m_detach->width() + 12;
    const int top = gridTop();
    int width = 0, height = 0;
    if (m_scroll->isHidden()) {
        // The status text under the title, wrapped within the largest width.
        const int text = m_status->fontMetrics().horizontalAdvance(m_status->text());
        // The text width plus 16px padding on each side, widened to at least the header and capped
        // at widthPoints, where the label wraps.
        width = std::clamp(text + 2 * 16, header, widthPoints);
        // Wraps the text at the inner width, keeps at least 40px for it, and adds 12px above and
        // below.
        height = top + std::max(m_status->heightForWidth(width - 2 * 16), 40) + 2 * 12;
    } else {
        // The cards in up to three columns; rows beyond the largest height scroll.
        const int count = int(m_windows.size());
        // Example with 5 windows: 3 columns and 2 rows, so the grid is 16 + 396 + 16 = 428 wide
        // and 16 + 220 + 8 = 244 high. With 1 window it is one column, 148 wide.
        const int shownColumns = std::clamp(count, 1, columns);
        const int rows = std::max(1, (count + columns - 1) / columns);
        const int gridWidth = 2 * cellSpacing + shownColumns * cellWidth + (shownColumns - 1) * cellSpacing;
        const int gridHeight = 2 * cellSpacing + rows * cellHeight + (rows - 1) * cellSpacing;
        // The grid is capped so the popup stays within heightPoints; any taller grid scrolls.
        const int shownHeight = std::min(gridHeight, heightPoints - top - 8);
        const bool scrolls = gridHeight > shownHeight;
        // The scroll bar is shown or hidden explicitly so that the width computed next can reserve
        // room for it.
        m_scroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        width = std::max(header, 8 + gridWidth + (scrolls ? m_scroll->verticalScrollBar()->sizeHint().width() : 0) + 8);
        height = top + shownHeight + 8;
    }
    setFixedSize(width, height);
    // Keeps the button 12px from the right edge and centres it on the title's middle.
    m_detach->move(width - 12 - m_detach->width(), m_title->geometry().center().y() - m_detach->height() / 2);
    m_scroll->setGeometry(8, top, width - 16, height - top - 8);
    m_status->setGeometry(16, top, width - 32, height - top - 8);
    // A visible popup is placed again, because its position is centred on its own width.
    if (isVisible())
        placeAtAnchor();
}

void WindowPickerPopover::placeAtAnchor()
{
    // Without an anchor the popup stays where it is.
    if (!m_anchor)
        return;
    const QRect button(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size());
    const QRect screen = m_anchor->screen() ? m_anchor->screen()->availableGeometry() : QRect();
    // Centred above the anchor with a 4px gap.
    QPoint origin(button.center().x() - width() / 2, button.top() - height() - 4);
    if (screen.isValid()) {
        if (origin.y() < screen.top())
            origin.setY(button.bottom() + 4);
        // The max() keeps the upper bound at or above the left edge when the popup is wider than
        // the screen; it is then pinned to the left edge.
        origin.setX(std::clamp(origin.x(), screen.left(), std::max(screen.left(), screen.right() - width())));
    }
    move(origin);
}

WindowPickerPopover::~WindowPickerPopover()
{
    // Listings still running stop at their next window.
    m_generation->fetch_add(1);
}

WindowPickerCell* WindowPickerPopover::cell(int index) const
{
    // Returns null outside the range, including while the grid is empty.
    return index >= 0 && index < m_cells.size() ? m_cells[index] : nullptr;
}

void WindowPickerPopover::show(QWidget* anchor)
{
    m_anchor = anchor;
    // refresh() runs while the popup is still hidden, so fitToContent does not place it; the next
    // line places it at the new size.
    refresh();
    placeAtAnchor();
    QWidget::show();
    raise();
}

void WindowPickerPopover::showStatus(const QString& text)
{
    m_status->setText(text);
    m_status->show();
    // Hiding the scroll area switches fitToContent to sizing by the status text.
    m_scroll->hide();
    fitToContent();
}

void WindowPickerPopover::refresh()
{
    // The value this opening owns; every earlier listing now compares unequal and is dropped.
    const quint64 generation = m_generation->fetch_add(1) + 1;
    m_windows.clear();
    // Without capture the worker is not started and the popup shows only the explanation.
    if (!m_service->screenRecordingGranted()) {
        showStatus(noPermissionText());
        rebuildGrid();
        return;
    }
    showStatus(QStringLiteral("Loading windows…"));
    rebuildGrid();
    // Read after the grid is cleared, so every cell built for this opening compares against the
    // owner's current choice.
    m_selectedWindowID = currentSelection ? std::optional(currentSelection->id) : std::nullopt;

    QPointer<WindowPickerPopover> self = this;
    std::shared_ptr<WindowScreenshotService> service = m_service;
    // The service and counter are copied into the task so they outlive the popover if it is
    // destroyed first.
    std::shared_ptr<std::atomic<quint64>> current = m_generation;
    (void)QtConcurrent::run([self, service, current, generation] {
        const QList<CapturableWindow> windows = service->enumerateCapturableWindows(true);
        MainThread::post([self, generation, windows] {
            if (self)
                self->applyList(generation, windows);
        });
        // Thumbnails one after another in list order; a newer opening stops this one.
        for (const CapturableWindow& window : windows) {
            // Checked before each thumbnail, so reopening or closing the popup stops the loop
            // after at most one more capture.
            if (current->load() != generation)
                return;
            const QImage thumbnail = service->thumbnail(window);
            // Windows without a thumbnail keep an empty image area.
            if (thumbnail.isNull())
                continue;
            MainThread::post([self, generation, id = window.id, thumbnail] {
                if (self)
                    self->applyThumbnail(generation, id, thumbnail);
            });
        }
    });
}

void WindowPickerPopover::applyList(quint64 generation, const QList<CapturableWindow>& windows)
{
    // A list from an earlier opening is dropped.
    if (m_generation->load() != generation)
        return;
    m_windows = windows;
    rebuildGrid();
    // An empty list becomes a status message, not an empty grid.
    if (windows.isEmpty()) {
        showStatus(QStringLiteral("No capturable windows found."));
    } else {
        m_status->hide();
        m_scroll->show();
        fitToContent();
    }
}

void WindowPickerPopover::applyThumbnail(quint64 generation, quint32 windowID, const QImage& thumbnail)
{
    if (m_generation->load() != generation)
        return;
    // Stored so that a later rebuildGrid keeps the image; if no listed window matches, it stays
    // only here.
    m_thumbnails.insert(windowID, thumbnail);
    for (qsizetype i = 0; i < m_windows.size(); ++i) {
        if (m_windows[i].id == windowID) {
            // m_cells is built from m_windows in the same order, so index i addresses that
            // window's cell.
            m_cells[i]->configure(m_windows[i], thumbnail, m_selectedWindowID == windowID);
            return;
        }
    }
}

void WindowPickerPopover::rebuildGrid()
{
    // Old cells are deleted at once; hideEvent uses deleteLater instead, for the case where a
    // click is still being handled.
    qDeleteAll(m_cells);
    m_cells.clear();
    for (qsizetype i = 0; i < m_windows.size(); ++i) {
        const CapturableWindow& window = m_windows[i];
        auto* cell = new WindowPickerCell(m_gridHost);
        cell->configure(window, m_thumbnails.value(window.id), m_selectedWindowID == window.id);
        // The window is captured by value, so a click reports that window even after m_windows
        // changes.
        connect(cell, &WindowPickerCell::clicked, this, [this, window] { choose(window); });
        // Fills rows left to right, three cells per row: index 4 goes to row 1, column 1.
        m_grid->addWidget(cell, int(i / columns), int(i % columns));
        m_cells.append(cell);
    }
}

void WindowPickerPopover::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Stops the worker and turns away its pending posts, so a reopening starts with nothing held
    // over.
    m_generation->fetch_add(1);
    m_thumbnails.clear();
    m_windows.clear();
    // A cell's click closes the picker: the cells go once that click has returned.
    for (WindowPickerCell* cell : std::exchange(m_cells, {})) {
        // Removed from the layout now, so a reopening that runs before the deferred deletion lays
        // out only new cells.
        m_grid->removeWidget(cell);
        cell->hide();
        cell->deleteLater();
    }
}

void WindowPickerPopover::choose(const CapturableWindow& window)
{
    // The owner is told before close(), and close() clears the list and cells through hideEvent.
    if (onSelect)
        onSelect(window);
    close();
}

void WindowPickerPopover::detachTapped()
{
    // An empty optional means no screenshot.
    if (onSelect)
        onSelect(std::nullopt);
    close();
}
