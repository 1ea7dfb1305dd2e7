#pragma once

#include "UI/PromptWindowParts.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class AuroraBackgroundView;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class UnsavedEditGuard;

// The meeting-notes prompt window: shows the prompt the service turns meeting recordings into
// notes with, whether it is customised, and stores a new text or returns to the default. Every load
// and store carries a run number; only the newest request's reply is applied. Closing it with an
// edit not stored asks first (Save, Discard, Cancel); showing it again keeps such an edit.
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
    // Whether the editor holds a text other than the one the service last gave or took.
    bool hasUnsavedEdit() const;
    UnsavedEditGuard* closeGuard() const { return m_closeGuard; }

private:
    void buildUI();
    QWidget* buildPromptCard(QWidget* parent);
    void loadPrompt();
    // done, when given, hears whether the text was stored.
    void pushPrompt(const QString& text, const QString& successMessage, std::function<void(bool)> done = {});
    void savePrompt(std::function<void(bool)> done);
    void applyBadge(bool isOverride, bool known);
    void setButtonsEnabled(bool enabled);

    quint64 m_run = 0;
    // The prompt as the service last gave or took it.
    QString m_storedPrompt;

    QPointer<QWidget> m_window;
    AuroraBackgroundView* m_background = nullptr;
    QPlainTextEdit* m_promptTextView = nullptr;
    QLabel* m_promptStatusBadge = nullptr;
    PromptWindowParts::StatusLine m_status;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_resetButton = nullptr;
    UnsavedEditGuard* m_closeGuard = nullptr;
};
