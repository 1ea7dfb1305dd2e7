#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class ClipStore;
class QListWidget;
class QStackedWidget;

// The preferences window with its sidebar of panes.
class PreferencesWindowController : public QObject {
    Q_OBJECT
public:
    enum class Tab { general, hotkey, account, interview, permissions };

    static PreferencesWindowController& shared();

    // Set once at launch.
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }

    // Selects the tab when given (none keeps the current one) and shows the window.
    void show(std::optional<Tab> tab = std::nullopt);
    Tab currentTab() const { return m_currentTab; }
    QWidget* window() const { return m_window; }

private:
    void build();

    ClipStore* m_clipStore = nullptr;
    QPointer<QWidget> m_window;
    QListWidget* m_sidebar = nullptr;
    QStackedWidget* m_panes = nullptr;
    Tab m_currentTab = Tab::general;
};
