#include "UI/Preferences/PreferencesWindowController.h"

#include "UI/WindowPresentation.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QStackedWidget>

PreferencesWindowController& PreferencesWindowController::shared()
{
    static auto* controller = new PreferencesWindowController();
    return *controller;
}

void PreferencesWindowController::build()
{
    auto* window = new QWidget();
    window->setWindowTitle(QStringLiteral("Brinvo Preferences"));
    auto* layout = new QHBoxLayout(window);
    m_sidebar = new QListWidget(window);
    m_panes = new QStackedWidget(window);
    for (const char* name : { "General", "Hotkey", "Account", "Interview", "Permissions" }) {
        m_sidebar->addItem(QString::fromLatin1(name));
        m_panes->addWidget(new QWidget(m_panes));
    }
    m_sidebar->setFixedWidth(160);
    layout->addWidget(m_sidebar);
    layout->addWidget(m_panes, 1);
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0)
            return;
        m_panes->setCurrentIndex(row);
        m_currentTab = static_cast<Tab>(row);
    });
    m_sidebar->setCurrentRow(static_cast<int>(m_currentTab));
    window->resize(720, 480);
    WindowPresentation::returnToAccessoryOnClose(window);
    m_window = window;
}

void PreferencesWindowController::show(std::optional<Tab> tab)
{
    if (!m_window)
        build();
    if (tab)
        m_sidebar->setCurrentRow(static_cast<int>(*tab));
    WindowPresentation::presentCentred(m_window);
}
