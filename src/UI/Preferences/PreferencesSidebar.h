#pragma once

#include "UI/Preferences/PreferencesWindowController.h"

#include <QListWidgetItem>
#include <QObject>
#include <QStackedWidget>

#include <functional>

class QListWidget;
class QScrollArea;

// One row of the preferences sidebar: a tab's symbol in its tint, and its title.
class SidebarCell : public QListWidgetItem {
public:
    static constexpr int rowHeight = 30;

    explicit SidebarCell(QListWidget* list);
    void configure(const QString& symbol, const QColor& tint, const QString& title);
};

// The sidebar: one row per tab. A row chosen by the user (click or arrow keys) goes to onSelect;
// a row selected by setSelected does not.
class PreferencesSidebarController : public QObject {
    Q_OBJECT
public:
    using Tab = PreferencesWindowController::Tab;

    // The table is made a child of viewParent.
    explicit PreferencesSidebarController(QWidget* viewParent, QObject* parent = nullptr);

    std::function<void(Tab)> onSelect;

    // Highlights the tab's row without calling onSelect.
    void setSelected(Tab tab);
    QListWidget* tableView() const { return m_tableView; }

private:
    void rowClicked(int row);

    QListWidget* m_tableView = nullptr;
};

// The right-hand side: the panes, one shown at a time, in a scroll area for windows shorter than
// the shown pane.
class PreferencesDetailController : public QObject {
    Q_OBJECT
public:
    // The panes the detail can show; each is shown by setContent. The scroll area is made a child
    // of viewParent.
    PreferencesDetailController(const QList<QWidget*>& panes, QWidget* viewParent, QObject* parent = nullptr);

    void setContent(QWidget* pane);
    QWidget* current() const { return m_stack->currentWidget(); }
    QStackedWidget* stack() const { return m_stack; }
    QScrollArea* view() const { return m_scroll; }

private:
    QStackedWidget* m_stack = nullptr;
    QScrollArea* m_scroll = nullptr;
};
