#include "UI/InterviewPrompt/InterviewPromptWindowController.h"

#include "UI/WindowPresentation.h"

InterviewPromptWindowController& InterviewPromptWindowController::shared()
{
    static auto* controller = new InterviewPromptWindowController();
    return *controller;
}

void InterviewPromptWindowController::show()
{
    if (!m_window) {
        m_window = new QWidget();
        m_window->setWindowTitle(QStringLiteral("Interview Prompt"));
        m_window->resize(640, 480);
        WindowPresentation::returnToAccessoryOnClose(m_window);
    }
    WindowPresentation::presentCentred(m_window);
}
