#pragma once

#include "UI/Onboarding/OnboardingStep.h"

#include <optional>

// How far the wizard has come and where it goes on. Two marks: the step it was last on in this
// run (any step but sign-in), and the late step kept across launches under "onboardingResumeStep"
// (ready and later, stored while it is shown and removed on an earlier one). Sign-in touches
// neither, so a user signed out by a refusal, or by a relaunch that lost the sign-in, goes on
// from the same place once signed in again. Main thread only.
class OnboardingProgress {
public:
    // The step to come back to on the route: this run's, else the one kept across launches.
    std::optional<OnboardingStep> kept(bool interviewInterested) const;
    // The step to open on: sign-in while signed out, else the kept step or the pitch.
    OnboardingStep openingStep(bool signedIn, bool interviewInterested) const;
    // Where signing in leads: the kept step, else the pitch.
    OnboardingStep stepAfterSignIn(bool interviewInterested) const;
    // The step now on screen.
    void shown(OnboardingStep step);
    // The wizard was finished: a new pass starts from the beginning.
    void completed();

private:
    std::optional<OnboardingStep> m_lastStep;
};
