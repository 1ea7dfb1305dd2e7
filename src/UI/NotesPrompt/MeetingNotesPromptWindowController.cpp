#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"

#include "UI/WindowPresentation.h"

MeetingNotesPromptWindowController& MeetingNotesPromptWindowController::shared()
{
    static auto* controller = new MeetingNotesPromptWindowController();
    return *controller;
}

void MeetingNotesPromptWindowController::show()
{
    if (!m_window) {
        m_window = new QWidget();
        m_window->setWindowTitle(QStringLiteral("Meeting Notes Prompt"));
        m_window->resize(640, 480);
        WindowPresentation::returnToAccessoryOnClose(m_window);
    }
    WindowPresentation::presentCentred(m_window);
}
