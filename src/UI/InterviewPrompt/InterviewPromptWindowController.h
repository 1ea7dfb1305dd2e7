#pragma once

#include "Foundation/Clock.h"
#include "Services/Veskel/OnboardingAPI.h"
#include "UI/InterviewPrompt/FileLineLabel.h"
#include "UI/InterviewPrompt/UnsentProfileStore.h"
#include "UI/PromptWindowParts.h"

#include <QObject>
#include <QUrl>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AuroraBackgroundView;
class PaddedTextFieldCell;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class UnsavedEditGuard;

// The interview prompt window: the sources of the personal interview prompt (target role, CV, job
// posting), its generation on the service with a 2-second poll, and the prompt itself.
//
// Every load, poll run, generation and save carries a run number; a reply is applied only while its
// run is the newest of its kind. Signing out or switching accounts forgets everything the window
// holds of the previous account and drops its replies still in flight; the setup's unsent answers
// stay in their store for the same account (UnsentProfileStore).
//
// Closing the window while it holds edits not stored (the role, the posting or a chosen CV, sent
// with the profile; the prompt, sent by itself) asks first: Save stores the sources without
// generating and then the prompt. Showing it again while it is open keeps such edits.
class InterviewPromptWindowController : public QObject {
    Q_OBJECT
public:
    // The window's design size; narrower, its two cards stand one above the other.
    static constexpr int kWindowWidth = 940;
    static constexpr int kWindowHeight = 680;
    static constexpr double kPollInterval = 2.0;
    static constexpr int kMaxPolls = 60;
    static constexpr qint64 kMaxPostingBytes = 1024 * 1024;

    static InterviewPromptWindowController& shared();

    // refreshProfileCache runs whenever a new or edited prompt reached the service; by default it
    // refreshes the shared interview profile cache.
    explicit InterviewPromptWindowController(Clock& clock = Clock::shared(),
        std::function<void()> refreshProfileCache = {}, QObject* parent = nullptr);
    ~InterviewPromptWindowController() override;

    void show();
    QWidget* window() const { return m_window; }

    // Answers the setup wizard could not send: the window offers them, with the CV, the next time
    // it loads the profile, until they reach the service or another account signs in. They are
    // kept across launches and sign-outs.
    using UnsentProfile = ::UnsentProfile;
    static void keepUnsentProfile(const UnsentProfile& profile);
    static std::optional<UnsentProfile> unsentProfile();
    static void forgetUnsentProfile();
    static constexpr const char* kUnsentProfileNote = "Your answers from the setup were not saved yet \u2014 press Generate to send them again.";

    // A CV picked by "Browse files…" or dropped on the drop zone.
    void setCVFile(const QString& path);
    // A job posting picked by "Load from a file…".
    void loadPositionFile(const QString& path);
    void handleGenerate();
    void handleSavePrompt();

    const std::optional<OnboardingAPI::Profile>& profile() const { return m_profile; }
    const std::optional<QUrl>& chosenCVURL() const { return m_chosenCVURL; }
    bool isPolling() const { return m_pollTimer != nullptr; }
    int pollAttempts() const { return m_pollAttempts; }

    QLineEdit* roleField() const { return m_roleField; }
    FileLineLabel* cvFileLabel() const { return m_cvFileLabel; }
    QPlainTextEdit* positionEditor() const { return m_positionTextView; }
    QPlainTextEdit* promptEditor() const { return m_promptTextView; }
    QLabel* promptStatusBadge() const { return m_promptStatusBadge; }
    const PromptWindowParts::StatusLine& statusLine() const { return m_status; }
    QPushButton* generateButton() const { return m_generateButton; }
    QPushButton* saveButton() const { return m_saveButton; }
    // Whether the sources or the prompt differ from what the service last gave or took.
    bool hasUnsavedEdit() const;
    UnsavedEditGuard* closeGuard() const { return m_closeGuard; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUI();
    QWidget* buildSourcesCard(QWidget* parent);
    // The rounded translucent look of the window's text fields, the placeholder given.
    static void styleTextField(PaddedTextFieldCell* field, const QString& placeholder);
    QWidget* buildPromptCard(QWidget* parent);
    void handleBrowseCV();
    void handleLoadPosition();
    void loadProfile();
    void populateSources();
    bool offerUnsentProfile();
    void applyPromptState(const QString& status, const std::optional<QString>& prompt);
    void renderCVLabel();
    void beginPolling();
    void pollOnce();
    void stopPolling();
    void finishGeneration(const QString& error);
    void setStatus(const QString& text, const QColor& color, bool busy = false);
    void forgetAccount();
    void windowWillClose();
    QString profileStatus() const;
    bool hasUnsavedSources() const;
    bool hasUnsavedPrompt() const;
    // Stores what is not stored: the sources, then the prompt; done hears whether all of it was.
    void saveEdits(std::function<void(bool)> done);
    void saveSources(std::function<void(bool)> done);
    void savePrompt(std::function<void(bool)> done);
    void discardEdits();
    // Sends the sources as the fields hold them under a new run of runs, telling then whether the
    // run is still the newest and the error, if any; false, with the reason shown, when they
    // cannot be sent. Stored sources are noted before then runs.
    bool uploadSources(quint64 InterviewPromptWindowController::*runs, const QString& busyText,
        std::function<void(bool current, const std::optional<QString>& error)> then);
    // The sources reached the service.
    void sourcesStored(const QString& role, const QString& posting, const std::optional<QString>& cv);

    Clock& m_clock;
    std::function<void()> m_refreshProfileCache;

    std::optional<OnboardingAPI::Profile> m_profile;
    std::optional<QUrl> m_chosenCVURL; // a CV file picked but not uploaded yet
    // The chosen CV is the one the setup could not send, kept with its answers.
    bool m_cvFromSetup = false;
    // The sources and the prompt as the service last gave or took them.
    QString m_storedRole;
    QString m_storedPosting;
    QString m_storedPrompt;
    Timer m_pollTimer;
    int m_pollAttempts = 0;
    quint64 m_loadRun = 0;
    quint64 m_pollRun = 0;
    quint64 m_generateRun = 0;
    quint64 m_saveRun = 0;

    QPointer<QWidget> m_window;
    AuroraBackgroundView* m_background = nullptr;
    QLineEdit* m_roleField = nullptr;
    FileLineLabel* m_cvFileLabel = nullptr;
    QPlainTextEdit* m_positionTextView = nullptr;
    QPlainTextEdit* m_promptTextView = nullptr;
    QLabel* m_promptStatusBadge = nullptr;
    PromptWindowParts::StatusLine m_status;
    QPushButton* m_generateButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    UnsavedEditGuard* m_closeGuard = nullptr;
};
