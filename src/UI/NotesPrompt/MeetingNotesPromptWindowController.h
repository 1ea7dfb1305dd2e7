#pragma once

#include "UI/PromptWindowParts.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

class AuroraBackgroundView;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The meeting-notes prompt window: shows the prompt the service turns meeting recordings into
// notes with, whether it is customised, and stores a new text or returns to the default. Every load
// and store carries a run number; only the newest request's reply is applied.
class MeetingNotesPromptWindowController : public QObject {
    Q_OBJECT
public:
    static MeetingNotesPromptWindowController& shared();

    explicit MeetingNotesPromptWindowController(QObject* parent = nullptr);
    ~MeetingNotesPromptWindowController() override;

    void show();
    QWidget* window() const { return m_window; }

    void handleSave();
    void handleReset();

    QPlainTextEdit* promptEditor() const { return m_promptTextView; }
    QLabel* promptStatusBadge() const { return m_promptStatusBadge; }
    const PromptWindowParts::StatusLine& statusLine() const { return m_status; }
    QPushButton* saveButton() const { return m_saveButton; }
    QPushButton* resetButton() const { return m_resetButton; }

private:
    void buildUI();
    QWidget* buildPromptCard(QWidget* parent);
    void loadPrompt();
    void pushPrompt(const QString& text, const QString& successMessage);
    void applyBadge(bool isOverride, bool known);
    void setButtonsEnabled(bool enabled);

    quint64 m_run = 0;

    QPointer<QWidget> m_window;
    AuroraBackgroundView* m_background = nullptr;
    QPlainTextEdit* m_promptTextView = nullptr;
    QLabel* m_promptStatusBadge = nullptr;
    PromptWindowParts::StatusLine m_status;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_resetButton = nullptr;
};
