#pragma once

#include "Platform/FreeDesktop/LoginItem.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class FlippedPrefsContentView;
class QScrollArea;
class VeskelAccount;

// The General pane: launch at login, meeting detection, the default paste mode, the onboarding
// and notes-prompt buttons, and the instructions for the AI clean-up of voice memos. Every control
// writes its setting the moment it changes.
class GeneralPrefsView : public QWidget {
    Q_OBJECT
public:
    // What the pane reaches outside the settings; the defaults are the program's own.
    struct Services {
        LoginItem loginItem = LoginItem::forThisProgram();
        // Asked off the GUI thread (it may wait for the sound server).
        std::function<bool()> meetingDetectionSupported;
        std::function<void()> meetingSettingsDidChange;
        std::function<void()> showOnboarding;
        std::function<void()> showNotesPrompt;
        VeskelAccount* account = nullptr;
    };

    explicit GeneralPrefsView(QWidget* parent = nullptr);
    explicit GeneralPrefsView(Services services, QWidget* parent = nullptr);
    ~GeneralPrefsView() override;

    QCheckBox* launchAtLoginCheckbox() const { return m_launchAtLoginCheckbox; }
    QCheckBox* meetingDetectionCheckbox() const { return m_meetingDetectionCheckbox; }
    QLabel* meetingDetectionDesc() const { return m_meetingDetectionDesc; }
    QPushButton* showOnboardingButton() const { return m_showOnboardingButton; }
    QComboBox* pasteModePopup() const { return m_pasteModePopup; }
    QPushButton* notesPromptButton() const { return m_notesPromptButton; }
    QLabel* notesPromptDesc() const { return m_notesPromptDesc; }
    QPlainTextEdit* rewritePromptField() const { return m_rewritePromptField; }
    // Whether the meeting-support answer asked at the last show has arrived.
    bool meetingSupportKnown() const { return m_meetingSupportKnown; }

    static const QString meetingDetectionText;
    static const QString meetingDetectionUnsupportedText;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUI();
    // The controls with their texts, items and actions; then where they stand.
    void configureControls();
    void layoutContent();
    void loadValues();
    // Login item and meeting support: read again at each show.
    void refreshSystemState();
    void applyMeetingSupport(bool supported);
    void refreshNotesPromptSection();

    void launchAtLoginToggled(bool on);
    void meetingDetectionToggled(bool on);
    void pasteModeChanged(int index);
    void showOnboarding();
    void openNotesPrompt();
    void rewriteTextChanged();

    Services m_services;
    QScrollArea* m_scrollView = nullptr;
    FlippedPrefsContentView* m_contentView = nullptr;
    QCheckBox* m_launchAtLoginCheckbox = nullptr;
    QCheckBox* m_meetingDetectionCheckbox = nullptr;
    QLabel* m_meetingDetectionDesc = nullptr;
    QPushButton* m_showOnboardingButton = nullptr;
    QComboBox* m_pasteModePopup = nullptr;
    QPushButton* m_notesPromptButton = nullptr;
    QLabel* m_notesPromptDesc = nullptr;
    QPlainTextEdit* m_rewritePromptField = nullptr;
    QLabel* m_rewritePromptDesc = nullptr;
    bool m_meetingSupportKnown = false;
    quint64 m_meetingCheck = 0; // the last support check asked; older answers are dropped
};
