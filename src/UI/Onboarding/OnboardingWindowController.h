#pragma once

#include "Foundation/Clock.h"
#include "Foundation/NotificationCenter.h"
#include "Services/HotkeyManager.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingDraft.h"
#include "UI/Onboarding/OnboardingPermissionsStep.h"
#include "UI/Onboarding/OnboardingProfileSteps.h"
#include "UI/Onboarding/OnboardingProgress.h"
#include "UI/Onboarding/OnboardingReadyScreen.h"
#include "UI/Onboarding/OnboardingStep.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/SecretStore.h"

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AuroraBackgroundView;
class ChipButton;
class InterestOptionCard;
class OnboardingProfileUpload;
class QPushButton;

// The first-run wizard: one fixed 880 × 660 window with the painted backdrop, the current step's
// screen and a footer of Back, progress dots and Continue. It owns the answers (OnboardingDraft),
// fades between screens, checks Continue per step, remembers a late step across launches, uploads
// the interview profile and, at the end, marks onboarding as done. The screens that collect the
// answers (OnboardingProfileSteps) and the permissions screen (OnboardingPermissionsStep) keep
// their controls and state in classes of their own. Main thread only.
class OnboardingWindowController : public QObject {
    Q_OBJECT
public:
    static OnboardingWindowController& shared();

    // Tests build their own with a manual clock.
    explicit OnboardingWindowController(Clock& clock = Clock::shared(), QObject* parent = nullptr);
    ~OnboardingWindowController() override;

    // Opens or reopens the wizard; completion (replacing an earlier one) runs once at completion.
    void show(std::function<void()> completion = {});
    QWidget* window() const;

    static constexpr int kWindowWidth = 880;
    static constexpr int kWindowHeight = 660;
    // The content area: from kContentTop to kContentGap above Continue.
    static constexpr int kContentTop = 30;
    static constexpr int kContentGap = 18;
    static constexpr double kFadeOut = 0.18;
    static constexpr double kFadeIn = 0.25;
    static constexpr double kPreparingInterval = 1.0;
    static constexpr double kPermissionsInterval = OnboardingPermissionsStep::kPermissionsInterval;
    static const QStringList& preparingMessages();

    // Footer actions; ignored while a transition runs.
    void handleBack();
    void handleContinue();

    void transition(OnboardingStep step);
    void advance();
    void captureSkillFields() { m_profileSteps->captureSkillFields(); }
    void uploadProfile();
    void completeOnboarding();
    void refreshFooter();
    void stopTimers();
    void accountDidChange();

    // Sign-in and CV steps.
    void renderSignInStatus() { m_profileSteps->renderSignInStatus(); }
    void handleSignIn() { m_profileSteps->handleSignIn(); }
    void setCVFile(const QUrl& url) { m_profileSteps->setCVFile(url); }
    void renderCVFileLabel() { m_profileSteps->renderCVFileLabel(); }
    void handleBrowseCV() { m_profileSteps->handleBrowseCV(); }
    void handleSkipCV() { m_profileSteps->handleSkipCV(); }

    // Permissions step. The checks run on a queue of their own (the microphone probe can block)
    // and land on the GUI thread.
    using PermissionState = OnboardingPermissionsStep::PermissionState;
    void refreshPermissionRows() { m_permissions->refreshPermissionRows(); }
    void handleGrantPermission(int tag) { m_permissions->handleGrantPermission(tag); }
    void handleRestartApp() { m_permissions->handleRestartApp(); }
    // The last checked state; none before the first check of this screen has landed.
    const std::optional<PermissionState>& permissionState() const { return m_permissions->permissionState(); }
    // Microphone and accessibility; screen recording does not hold Continue.
    bool allPermissionsGranted() const { return m_permissions->allPermissionsGranted(); }

    OnboardingStep currentStep() const { return m_currentStep; }
    OnboardingDraft& draft() { return m_draft; }
    // An unanswered interest question counts as interested.
    bool interviewInterested() const { return m_draft.interviewInterested.value_or(true); }
    bool isTransitioning() const { return m_transitioning; }
    bool hasCompletion() const { return bool(m_completion); }
    // Whether any timer of the wizard (fade, preparing, permissions) is scheduled now.
    bool hasActiveTimers() const;

    // The chrome and the current screen's controls, for the desktop and tests.
    GhostPillButton* backButton() const { return m_backButton; }
    GradientPillButton* continueButton() const { return m_continueButton; }
    QLabel* stepDots() const { return m_stepDots; }
    QWidget* contentContainer() const { return m_contentContainer; }
    AuroraBackgroundView* background() const { return m_background; }
    double contentOpacity() const;
    QWidget* currentScreen() const { return m_screen; }
    QLabel* signInStatusLabel() const { return m_profileSteps->signInStatusLabel(); }
    BusySpinner* signInSpinner() const { return m_profileSteps->signInSpinner(); }
    GradientPillButton* signInButton() const { return m_profileSteps->signInButton(); }
    const QList<InterestOptionCard*>& interestCards() const { return m_profileSteps->interestCards(); }
    const QList<ChipButton*>& roleChips() const { return m_profileSteps->roleChips(); }
    QLineEdit* customRoleField() const { return m_profileSteps->customRoleField(); }
    const QList<ChipButton*>& hardSkillChips() const { return m_profileSteps->hardSkillChips(); }
    const QList<ChipButton*>& softSkillChips() const { return m_profileSteps->softSkillChips(); }
    QLineEdit* customHardField() const { return m_profileSteps->customHardField(); }
    QLineEdit* customSoftField() const { return m_profileSteps->customSoftField(); }
    FileLineLabel* cvFileLabel() const { return m_profileSteps->cvFileLabel(); }
    QLabel* preparingStatusLabel() const { return m_preparingStatusLabel; }
    using PermissionRow = OnboardingPermissionsStep::PermissionRow;
    const QList<PermissionRow>& permissionRows() const { return m_permissions->permissionRows(); }
    QLabel* restartHintLabel() const { return m_permissions->restartHintLabel(); }
    GhostPillButton* restartButton() const { return m_permissions->restartButton(); }
    OnboardingDemoView* demoView() const { return m_demoView; }
    // Why a global shortcut holds no grab (none when it does); the shortcuts screen marks those
    // without one.
    using ShortcutFailureQuery = std::function<HotkeyFailure(KeyRecorderView::Binding)>;
    void setShortcutFailureQuery(ShortcutFailureQuery query) { m_shortcutFailureQuery = std::move(query); }
    // Registers the shortcuts that are not active again; run as the shortcuts screen is built.
    void setShortcutRetry(std::function<void()> retry) { m_shortcutRetry = std::move(retry); }
    // The shortcuts screen's notes on shortcuts that are not active.
    const QList<QPointer<QLabel>>& heldShortcutNotes() const { return m_heldShortcutNotes; }
    // Why the answers kept unsent could not be saved (also at an earlier launch); none while an
    // upload runs or after one succeeded.
    std::optional<QString> profileUploadFailure() const;
    bool demoAnswerComplete() const { return m_demoAnswerComplete; }

    // Shared pieces of the step screens.
    static QWidget* headerStack(const QString& eyebrow, const std::vector<OnboardingStyle::StyledSpan>& title,
        const QString& subtitle);
    static QLineEdit* darkTextField(const QString& placeholder);
    static QWidget* keycapRow(const QStringList& keys);
    static QWidget* spacer(int height);

    // The CV step's rules.
    static const QStringList& cvExtensions();
    static constexpr const char* kUnreadableCV = "Could not read that file \u2014 choose another one.";
    static constexpr const char* kTooLargeCV = "That file is over 8 MB \u2014 export a lighter version and try again.";
    // The sign-in screen while the keyring has not given the stored sign-in yet.
    static constexpr const char* kReadingKeyring = "Looking for your sign-in in the keyring\u2026";
    static constexpr const char* kWaitingForKeyring =
        "Waiting for the keyring to unlock \u2014 Brinvo signs you in as soon as it does\u2026";
    static constexpr const char* kWaitingForApproval =
        "Waiting for you to allow Brinvo in the keyring's window \u2014 it signs you in as soon as you do\u2026";
    static constexpr const char* kWaitingForAnswer =
        "Waiting for the keyring to answer \u2014 Brinvo signs you in as soon as it does\u2026";
    static const char* waitingForKeyringText(SecretStore::Wait wait)
    {
        return wait == SecretStore::Wait::unlock ? kWaitingForKeyring
            : wait == SecretStore::Wait::approval ? kWaitingForApproval
                                                   : kWaitingForAnswer;
    }
    static constexpr const char* kSignedInSavePending = "\u2713 Signed in \u2014 saved to the keyring once it answers";
    // Signed out with a step to go on to.
    static constexpr const char* kSignInToGoOn = "Sign in again to go on where you left off";
    static constexpr const char* kSignInForgotten =
        "No keyring service was running, so your sign-in was not kept \u2014 sign in again to go on where you left off";
    // The same where the step the user was on is not one kept across launches.
    static constexpr const char* kSignInForgottenSetupAgain =
        "No keyring service was running, so your sign-in was not kept \u2014 sign in again to set up Brinvo from the start";
    static constexpr const char* kKeyringNotUnlocked =
        "The keyring was not unlocked, so your sign-in could not be read \u2014 Sign In tries again";
    // Signed in with no keyring service to keep the sign-in (the whole sentence is the tooltip).
    static constexpr const char* kSignedInForSession =
        "\u2713 Signed in until you quit \u2014 no keyring service is running to remember it";

private:
    class Window;
    void buildChrome();
    void layoutChrome();
    void render();
    void windowVisibilityChanged(bool visible);
    void cancelFade();
    void fade(double from, double to, double duration, std::function<void()> done);
    void setContentOpacity(double opacity);

    // The screens built here; the others are built by the step classes.
    QWidget* buildPitchStep();
    QWidget* buildPreparingStep();
    QWidget* buildReadyStep();
    QWidget* buildDemoStep();
    QWidget* buildRecordingModesStep();
    QWidget* buildHotkeysStep();
    // Shows a failed upload on Ready when Ready is on screen or next; false when it cannot.
    bool showUploadFailureOnReady();
    // Builds Ready again when it shows another state of the upload than the one it is in now.
    void refreshReady();
    // The step to open on: the remembered one when it fits, else pitch or sign-in.
    OnboardingStep openingStep() const;
    // Decides the opening step once the stored sign-in is known.
    void settleOpeningStep();

    Clock& m_clock;
    OnboardingDraft m_draft;
    OnboardingStep m_currentStep = OnboardingStep::signIn;
    std::function<void()> m_completion;

    QPointer<Window> m_window;
    AuroraBackgroundView* m_background = nullptr;
    QWidget* m_contentContainer = nullptr;
    class FadeSnapshot;
    FadeSnapshot* m_snapshot = nullptr;
    GhostPillButton* m_backButton = nullptr;
    GradientPillButton* m_continueButton = nullptr;
    QLabel* m_stepDots = nullptr;
    QPointer<QWidget> m_screen;
    QPointer<QWidget> m_page; // the scrolling page that holds m_screen

    bool m_transitioning = false;
    bool m_awaitingToken = false; // opened before the keyring gave the stored sign-in
    OnboardingProfileUpload* m_profileUpload = nullptr;
    std::optional<OnboardingReadyScreen::Profile> m_readyShows; // the upload state the Ready screen built last tells
    OnboardingProgress m_progress;
    Timer m_fadeTimer;

    // The notification-observer tokens, removed on destruction.
    QList<NotificationCenter::Token> m_observers;
    OnboardingProfileSteps* m_profileSteps = nullptr;
    Timer m_preparingTimer;
    QPointer<QLabel> m_preparingStatusLabel;
    int m_preparingMessageIndex = 0;
    std::unique_ptr<OnboardingPermissionsStep> m_permissions;
    QPointer<OnboardingDemoView> m_demoView;
    bool m_demoAnswerComplete = false;
    ShortcutFailureQuery m_shortcutFailureQuery;
    std::function<void()> m_shortcutRetry;
    QList<QPointer<QLabel>> m_heldShortcutNotes;
};
