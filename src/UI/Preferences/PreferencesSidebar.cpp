/*
 * Builds the two halves of the preferences window's body: a list with one row per tab, whose
 * user-made selections go to onSelect, and a stack of panes inside a scroll area that shows one
 * pane at a time. Rows are added in allTabs order, so a row index equals the tab's raw value, and
 * setSelected and rowClicked convert between them with plain int casts. setSelected blocks the
 * list's signals, so a selection made in code never reaches onSelect. The pane stack reports only
 * its current pane's sizes, so the scroll area sizes itself to that pane.
 */
#include "UI/Preferences/PreferencesSidebar.h"

#include "UI/SymbolCatalog.h"

#include <QLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>

namespace {

// The panes, one shown at a time, asking for the room of the shown one only: the scroll area
// around them scrolls that pane, not the tallest.
class PaneStack : public QStackedWidget {
public:
    PaneStack()
    {
        // Without this, the stacked layout would hold the widget's minimum size to what it
        // computes from all pages, overriding the current-page hints below.
        layout()->setSizeConstraint(QLayout::SetNoConstraint);
        // The hints below depend on the current page, so each page change asks the enclosing
        // scroll area and layouts to query them again.
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }

    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QStackedWidget::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint() : QStackedWidget::minimumSizeHint();
    }
    bool hasHeightForWidth() const override { return currentWidget() && currentWidget()->hasHeightForWidth(); }
    // An empty stack answers -1, meaning it has no height-for-width preference.
    int heightForWidth(int width) const override { return currentWidget() ? currentWidget()->heightForWidth(width) : -1; }
};

} // namespace

SidebarCell::SidebarCell(QListWidget* list)
    : QListWidgetItem(list)
{
    // Width 0 leaves the row's width to the list. All rows share this height, which the
    // uniform-item-sizes setting relies on.
    setSizeHint(QSize(0, rowHeight));
}

void SidebarCell::configure(const QString& symbol, const QColor& tint, const QString& title)
{
    setIcon(SymbolCatalog::icon(symbol, tint));
    setText(title);
    setToolTip(title);
}

PreferencesSidebarController::PreferencesSidebarController(QWidget* viewParent, QObject* parent)
    : QObject(parent)
{
    m_tableView = new QListWidget(viewParent);
    m_tableView->setMinimumWidth(200);
    m_tableView->setMaximumWidth(220);
    m_tableView->setFrameShape(QFrame::NoFrame);
    m_tableView->setIconSize(QSize(20, 20));
    m_tableView->setSpacing(2);
    m_tableView->setUniformItemSizes(true);
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Reached by Tab; Up and Down switch the pane.
    m_tableView->setFocusPolicy(Qt::StrongFocus);
    m_tableView->setStyleSheet(QStringLiteral("QListWidget { background: transparent; padding-top: 8px; }"));
    const auto& tabs = PreferencesWindowController::allTabs;
    // Every tab shows, however short the window.
    m_tableView->setMinimumHeight(8 + int(tabs.size()) * (SidebarCell::rowHeight + 2 * m_tableView->spacing()) + 4);
    for (Tab tab : tabs) {
        auto* cell = new SidebarCell(m_tableView);
        cell->configure(PreferencesWindowController::symbol(tab), PreferencesWindowController::symbolTint(tab),
            PreferencesWindowController::title(tab));
    }
    connect(m_tableView, &QListWidget::currentRowChanged, this, &PreferencesSidebarController::rowClicked);
}

void PreferencesSidebarController::setSelected(Tab tab)
{
    // A tab with no row is ignored rather than selecting nothing.
    if (int(tab) >= m_tableView->count())
        return;
    // Without the blocker, currentRowChanged would run rowClicked and hand a selection made in
    // code to onSelect.
    const QSignalBlocker blocker(m_tableView);
    m_tableView->setCurrentRow(int(tab));
}

void PreferencesSidebarController::rowClicked(int row)
{
    // Row -1 (no current row) maps to no tab, and nothing is called. Nothing is called either
    // while onSelect is unset.
    if (const auto tab = PreferencesWindowController::tabFromRawValue(row); tab && onSelect)
        onSelect(*tab);
}

PreferencesDetailController::PreferencesDetailController(
    const QList<QWidget*>& panes, QWidget* viewParent, QObject* parent)
    : QObject(parent)
{
    // The stack is created without a parent. setWidget below puts it inside the scroll area.
    m_stack = new PaneStack();
    m_stack->setMinimumWidth(460);
    // The pane scrolls where the window is shorter than it, beside the sidebar.
    m_scroll = new QScrollArea(viewParent);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // The extra scroll bar extent keeps the 460-pixel pane width whole when the vertical bar
    // appears.
    m_scroll->setMinimumWidth(460 + m_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll));
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setWidget(m_stack);
    for (QWidget* pane : panes)
        m_stack->addWidget(pane);
}

void PreferencesDetailController::setContent(QWidget* pane)
{
    // A pane not passed to the constructor is added on first use, and indexOf keeps it from being
    // added twice.
    if (m_stack->indexOf(pane) < 0)
        m_stack->addWidget(pane);
    m_stack->setCurrentWidget(pane);
}
