#pragma once

#include "Foundation/Clock.h"
#include "UI/InterviewPrompt/FileLineLabel.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/PillButtons.h"

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

class ChipButton;
class InterestOptionCard;
class OnboardingDraft;
class OnboardingProgress;
class OnboardingWindowController;
class QWidget;

// The wizard's screens that come before the profile is sent: sign-in, the interest question, the
// role, the skills and the CV. They read and write the wizard's draft, so a screen built again
// shows what was chosen; they hold the controls of the screen on view (each set only while its
// screen is shown) and call back into the wizard for its footer and to move on. Main thread only.
class OnboardingProfileSteps : public QObject {
    Q_OBJECT
public:
    // progress tells the sign-in screen whether there is a step to go on to.
    OnboardingProfileSteps(OnboardingWindowController& wizard, const OnboardingProgress& progress, Clock& clock,
        QObject* parent = nullptr);

    QWidget* buildSignInStep();
    QWidget* buildInterestStep();
    QWidget* buildRoleStep();
    QWidget* buildSkillsStep();
    QWidget* buildCVStep();
    // Lets go of every screen's controls (another screen comes).
    void clear();

    void renderSignInStatus();
    void handleSignIn();
    // The typed role and skills into the draft.
    void captureSkillFields();
    void setCVFile(const QUrl& url);
    void renderCVFileLabel();
    void handleBrowseCV();
    void handleSkipCV();

    QLabel* signInStatusLabel() const { return m_signInStatusLabel; }
    BusySpinner* signInSpinner() const { return m_signInSpinner; }
    GradientPillButton* signInButton() const { return m_signInButton; }
    const QList<InterestOptionCard*>& interestCards() const { return m_interestCards; }
    const QList<ChipButton*>& roleChips() const { return m_roleChips; }
    QLineEdit* customRoleField() const { return m_customRoleField; }
    const QList<ChipButton*>& hardSkillChips() const { return m_hardSkillChips; }
    const QList<ChipButton*>& softSkillChips() const { return m_softSkillChips; }
    QLineEdit* customHardField() const { return m_customHardField; }
    QLineEdit* customSoftField() const { return m_customSoftField; }
    FileLineLabel* cvFileLabel() const { return m_cvFileLabel; }

private:
    void showCVError(const QString& message);

    OnboardingWindowController& m_wizard;
    OnboardingDraft& m_draft; // the wizard's
    const OnboardingProgress& m_progress;
    Clock& m_clock;
    QPointer<QLabel> m_signInStatusLabel;
    QPointer<BusySpinner> m_signInSpinner;
    QPointer<GradientPillButton> m_signInButton;
    QList<InterestOptionCard*> m_interestCards;
    QList<ChipButton*> m_roleChips;
    QPointer<QLineEdit> m_customRoleField;
    QList<ChipButton*> m_hardSkillChips;
    QList<ChipButton*> m_softSkillChips;
    QPointer<QLineEdit> m_customHardField;
    QPointer<QLineEdit> m_customSoftField;
    QPointer<FileLineLabel> m_cvFileLabel;
};
