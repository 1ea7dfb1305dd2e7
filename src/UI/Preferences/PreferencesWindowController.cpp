/*
 * Builds and drives the preferences window: five panes created up front, a splitter with the
 * sidebar column (the tab list and the quit button) beside the detail scroll area, and tab
 * switching. select is the one path that changes the tab: it stores the tab, highlights its row,
 * sets the window title, shows the pane, and starts or stops the permissions pane's polling so
 * that it polls only while its tab is selected. An event filter on the window sees the Close event
 * and stops that polling too. The controller deletes the window in its destructor.
 */
#include "UI/Preferences/PreferencesWindowController.h"

#include "UI/FocusRingOverlay.h"
#include "UI/Preferences/AccountPrefsView.h"
#include "UI/Preferences/GeneralPrefsView.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/InterviewPrefsView.h"
#include "UI/Preferences/PermissionsPrefsView.h"
#include "UI/Preferences/PreferencesSidebar.h"
#include "UI/Preferences/PrefsPaneStyle.h"
#include "UI/SymbolCatalog.h"
#include "UI/WindowPresentation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The sidebar beside the panes, asking for the room of the pane that needs the most: its width,
// and the height that shows every pane whole at that width. Below that the pane scrolls, the
// sidebar stays.
class PreferencesSplitter : public QSplitter {
public:
    PreferencesSplitter()
        : QSplitter(Qt::Horizontal)
    {
    }

    void setParts(QWidget* sidebar, QStackedWidget* detail)
    {
        m_sidebar = sidebar;
        m_detail = detail;
    }

    // The width is taken first because wrapped panes grow shorter as they grow wider. For example,
    // if the panes need widths 480 and 520, every pane's height is measured at 520, and the
    // tallest of those heights or the sidebar's height wins.
    QSize sizeHint() const override
    {
        int paneWidth = 0;
        for (int i = 0; i < m_detail->count(); ++i)
            paneWidth = std::max(paneWidth, PrefsPaneStyle::neededSize(m_detail->widget(i)).width());
        int height = m_sidebar->sizeHint().height();
        for (int i = 0; i < m_detail->count(); ++i)
            height = std::max(height, PrefsPaneStyle::neededHeight(m_detail->widget(i), paneWidth));
        // The sidebar, the splitter handle and the widest pane are placed side by side.
        return { sidebarWidth() + handleWidth() + paneWidth, height };
    }

private:
    int sidebarWidth() const
    {
        const QList<int> widths = sizes();
        // sizes() can be empty, or hold zeros before the splitter is laid out, so the column's
        // minimum width is the lower bound.
        return std::max(m_sidebar->minimumWidth(), widths.isEmpty() ? 0 : widths.first());
    }

    QWidget* m_sidebar = nullptr; // the tabs' column
    QStackedWidget* m_detail = nullptr;
};

} // namespace

std::optional<PreferencesWindowController::Tab> PreferencesWindowController::tabFromRawValue(int rawValue)
{
    // Both ends are checked, so the -1 the list reports when it has no current row maps to no tab.
    if (rawValue < 0 || rawValue >= int(allTabs.size()))
        return std::nullopt;
    return allTabs[size_t(rawValue)];
}

QString PreferencesWindowController::title(Tab tab)
{
    switch (tab) {
    case Tab::general: return QStringLiteral("General");
    case Tab::hotkey: return QStringLiteral("Hotkey");
    case Tab::account: return QStringLiteral("Account");
    case Tab::interview: return QStringLiteral("Interview");
    case Tab::permissions: return QStringLiteral("Permissions");
    }
    // Reached only by a value cast outside the enumerators. It gives an empty title, and the same
    // fallback gives an empty symbol and tint below.
    return {};
}

QString PreferencesWindowController::symbol(Tab tab)
{
    switch (tab) {
    case Tab::general: return QStringLiteral("gearshape");
    case Tab::hotkey: return QStringLiteral("keyboard");
    case Tab::account: return QStringLiteral("person.crop.circle");
    case Tab::interview: return QStringLiteral("text.badge.star");
    case Tab::permissions: return QStringLiteral("lock.shield");
    }
    return {};
}

QColor PreferencesWindowController::symbolTint(Tab tab)
{
    switch (tab) {
    case Tab::general: return QColor(142, 142, 147);
    case Tab::hotkey: return QColor(175, 82, 222);
    case Tab::account: return QColor(88, 86, 214);
    case Tab::interview: return QColor(48, 176, 199);
    case Tab::permissions: return QColor(255, 149, 0);
    }
    return {};
}

PreferencesWindowController& PreferencesWindowController::shared()
{
    // Created on first call and never deleted, so the shared window lasts until the process exits.
    static auto* controller = new PreferencesWindowController();
    return *controller;
}

PreferencesWindowController::PreferencesWindowController(QObject* parent)
    : QObject(parent)
{
    // The panes start without a parent. Adding them to the detail's stack below places them in the
    // window.
    m_generalPrefsView = new GeneralPrefsView();
    m_hotkeyPrefsView = new HotkeyPrefsView();
    m_accountPrefsView = new AccountPrefsView();
    m_interviewPrefsView = new InterviewPrefsView();
    m_permissionsPrefsView = new PermissionsPrefsView();

    // Resizable and closable; no minimising.
    m_window = new QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
    m_window->setWindowTitle(QStringLiteral("Brinvo Preferences"));
    // Lets eventFilter see the window's Close event.
    m_window->installEventFilter(this);
    WindowPresentation::returnToAccessoryOnClose(m_window);
    WindowPresentation::closeOnEscape(m_window);

    auto* splitter = new PreferencesSplitter();
    m_splitVC = splitter;
    // The list is created under the splitter here, then moved into the column when the column's
    // layout adds it below.
    m_sidebarVC = new PreferencesSidebarController(m_splitVC, this);
    m_sidebar = m_sidebarVC->tableView();
    QList<QWidget*> panes;
    // The panes are appended in allTabs order, so each pane's stack index equals its tab's raw
    // value.
    for (Tab tab : allTabs)
        panes.append(pane(tab));
    m_detailVC = new PreferencesDetailController(panes, m_splitVC, this);
    m_detail = m_detailVC->stack();
    // The sidebar column: the tabs, and at its foot the way to quit where no tray shows a menu.
    auto* column = new QWidget(m_splitVC);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 12);
    columnLayout->setSpacing(8);
    columnLayout->addWidget(m_sidebar, 1);
    m_quitButton = new QPushButton(QStringLiteral("Quit Brinvo"), column);
    auto* foot = new QHBoxLayout();
    foot->setContentsMargins(8, 0, 8, 0);
    foot->addWidget(m_quitButton);
    foot->addStretch();
    columnLayout->addLayout(foot);
    // The column takes the list's width range, 200 to 220 pixels, so the quit button never widens
    // the sidebar.
    column->setMinimumWidth(m_sidebar->minimumWidth());
    column->setMaximumWidth(m_sidebar->maximumWidth());
    connect(m_quitButton, &QPushButton::clicked, this, [this] {
        if (m_onQuit)
            m_onQuit();
    });
    // This must come before the splitter is asked for a size hint, because sizeHint uses both
    // parts without checking them.
    splitter->setParts(column, m_detail);
    m_splitVC->addWidget(column);
    m_splitVC->addWidget(m_detailVC->view());
    // Neither side can be dragged shut, and extra width goes only to the detail.
    m_splitVC->setCollapsible(0, false);
    m_splitVC->setCollapsible(1, false);
    m_splitVC->setStretchFactor(0, 0);
    m_splitVC->setStretchFactor(1, 1);
    // 200 plus 560 makes the initial split match the 760-pixel window width set below, before the
    // handle is counted.
    m_splitVC->setSizes({ 200, 560 });

    // At least 760x540, and as large as its panes ask for where the screen has room; on a smaller
    // screen as high as it has room for, the pane scrolling beside the sidebar.
    WindowPresentation::holdContent(m_window, m_splitVC, QSize(680, 460), true, QSize(680, 0));
    m_window->resize(760, 540);

    FocusRingOverlay::install(m_window);

    QPointer<PreferencesWindowController> self(this);
    // The guard is checked before select runs, so a call arriving after the controller is gone
    // does nothing.
    m_sidebarVC->onSelect = [self](Tab tab) {
        if (self)
            self->select(tab);
    };
    // This sets the initial title and pane. stopMonitoring is harmless here, since no polling has
    // started.
    select(Tab::general);
}

PreferencesWindowController::~PreferencesWindowController()
{
    delete m_window;
}

QWidget* PreferencesWindowController::pane(Tab tab) const
{
    switch (tab) {
    case Tab::general: return m_generalPrefsView;
    case Tab::hotkey: return m_hotkeyPrefsView;
    case Tab::account: return m_accountPrefsView;
    case Tab::interview: return m_interviewPrefsView;
    case Tab::permissions: return m_permissionsPrefsView;
    }
    return nullptr;
}

void PreferencesWindowController::select(Tab tab)
{
    m_currentTab = tab;
    m_sidebarVC->setSelected(tab);
    // The window title becomes the tab's title and replaces the one set at construction.
    m_window->setWindowTitle(title(tab));
    m_detailVC->setContent(pane(tab));
    if (tab == Tab::interview)
        m_interviewPrefsView->refreshStatus();
    if (tab == Tab::permissions) {
        m_permissionsPrefsView->refreshAll();
        // startMonitoring stops any earlier timer first, so selecting this tab again restarts the
        // polling rather than adding a second timer.
        m_permissionsPrefsView->startMonitoring();
        // The return skips the stopMonitoring below.
        return;
    }
    m_permissionsPrefsView->stopMonitoring();
}

void PreferencesWindowController::show(std::optional<Tab> tab)
{
    if (tab)
        select(*tab);
    // Runs for every tab. When the permissions tab was just selected, its rows are refreshed
    // twice.
    m_permissionsPrefsView->refreshAll();
    WindowPresentation::presentCentred(m_window);
}

bool PreferencesWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Close)
        windowWillClose();
    // The base result is returned, so the filter never swallows the close.
    return QObject::eventFilter(watched, event);
}

void PreferencesWindowController::windowWillClose()
{
    m_permissionsPrefsView->stopMonitoring();
}
