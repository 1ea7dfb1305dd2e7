#include "UI/SearchPanel/SearchPanelController.h"

#include "Foundation/NotificationCenter.h"
#include "Services/AppDetector.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

SearchPanelController& SearchPanelController::shared()
{
    static auto* controller = new SearchPanelController();
    return *controller;
}

void SearchPanelController::setup()
{
    if (m_window)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1440, 900);
    auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setWindowTitle(QStringLiteral("Transcript History"));
    window->setGeometry(area.left(), area.bottom() + 1 - 310, screen ? area.width() : 1440, 310);
    buildContentView(window);
    m_window = window;
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::voiceRecordingStateDidChange), this,
        [this](const QVariantMap&) { voicePipelineStateDidChange(); });
}

void SearchPanelController::buildContentView(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    m_searchField = new QLineEdit(window);
    m_searchField->setPlaceholderText(QStringLiteral("Search transcripts"));
    layout->addWidget(m_searchField);
    layout->addStretch();
}

void SearchPanelController::toggle()
{
    if (!m_window)
        return;
    if (m_window->isVisible()) {
        m_window->hide();
        return;
    }
    AppDetector::shared().captureCurrentApp();
    if (m_searchField)
        m_searchField->clear();
    m_window->show();
    m_window->activateWindow();
    if (m_searchField)
        m_searchField->setFocus();
    reload();
}

void SearchPanelController::revealClip(const QString& hash)
{
    if (!m_window)
        return;
    m_pendingRevealHash = hash;
    if (m_window->isVisible()) {
        if (m_searchField)
            m_searchField->clear();
        reload();
    } else {
        toggle();
    }
}

void SearchPanelController::revealPanel()
{
    if (m_window && !m_window->isVisible())
        toggle();
}

void SearchPanelController::voicePipelineStateDidChange()
{
}

void SearchPanelController::reload()
{
}
