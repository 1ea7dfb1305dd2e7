#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class AccountPrefsView;
class GeneralPrefsView;
class HotkeyPrefsView;
class InterviewPrefsView;
class PermissionsPrefsView;
class PreferencesDetailController;
class PreferencesSidebarController;
class QListWidget;
class QPushButton;
class QSplitter;
class QStackedWidget;

// The preferences window: a sidebar of five tabs, with "Quit Brinvo" at its foot, beside the
// selected tab's pane. Built once with all its panes (at launch) and kept when closed, so the panes
// and the selected tab survive.
class PreferencesWindowController : public QObject {
    Q_OBJECT
public:
    enum class Tab { general = 0, hotkey = 1, account = 2, interview = 3, permissions = 4 };
    static constexpr std::array<Tab, 5> allTabs { Tab::general, Tab::hotkey, Tab::account, Tab::interview,
        Tab::permissions };
    // None for a value outside 0 to 4.
    static std::optional<Tab> tabFromRawValue(int rawValue);
    static QString title(Tab tab);
    static QString symbol(Tab tab);
    static QColor symbolTint(Tab tab);

    static PreferencesWindowController& shared();

    // The program uses shared(); tests and the benchmark build their own.
    explicit PreferencesWindowController(QObject* parent = nullptr);
    ~PreferencesWindowController() override;

    // Selects the tab when given (none keeps the current one) and shows the window.
    void show(std::optional<Tab> tab = std::nullopt);
    Tab currentTab() const { return m_currentTab; }
    QWidget* window() const { return m_window; }

    GeneralPrefsView* generalPane() const { return m_generalPrefsView; }
    HotkeyPrefsView* hotkeyPane() const { return m_hotkeyPrefsView; }
    AccountPrefsView* accountPane() const { return m_accountPrefsView; }
    InterviewPrefsView* interviewPane() const { return m_interviewPrefsView; }
    PermissionsPrefsView* permissionsPane() const { return m_permissionsPrefsView; }
    QListWidget* sidebar() const { return m_sidebar; }
    QStackedWidget* detail() const { return m_detail; }
    QSplitter* splitter() const { return m_splitVC; }
    QPushButton* quitButton() const { return m_quitButton; }
    // What "Quit Brinvo" runs: the program's quit, which stores a running session first. It is
    // there for desktops without a tray, whose menu holds the other way to quit.
    void setQuitHandler(std::function<void()> handler) { m_onQuit = std::move(handler); }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void select(Tab tab);
    QWidget* pane(Tab tab) const;
    void windowWillClose();

    GeneralPrefsView* m_generalPrefsView = nullptr;
    HotkeyPrefsView* m_hotkeyPrefsView = nullptr;
    AccountPrefsView* m_accountPrefsView = nullptr;
    InterviewPrefsView* m_interviewPrefsView = nullptr;
    PermissionsPrefsView* m_permissionsPrefsView = nullptr;
    QPointer<QWidget> m_window;
    PreferencesSidebarController* m_sidebarVC = nullptr;
    PreferencesDetailController* m_detailVC = nullptr;
    QSplitter* m_splitVC = nullptr;
    QListWidget* m_sidebar = nullptr; // the sidebar's table
    QStackedWidget* m_detail = nullptr; // the detail's panes
    QPushButton* m_quitButton = nullptr;
    std::function<void()> m_onQuit;
    Tab m_currentTab = Tab::general;
};
