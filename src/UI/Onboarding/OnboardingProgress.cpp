#include "UI/Onboarding/OnboardingProgress.h"

#include "Utilities/Settings.h"

#include <algorithm>

namespace {

bool onRoute(OnboardingStep step, bool interviewInterested)
{
    const auto& route = OnboardingSteps::sequence(interviewInterested);
    return std::find(route.begin(), route.end(), step) != route.end();
}

} // namespace

std::optional<OnboardingStep> OnboardingProgress::kept(bool interviewInterested) const
{
    if (m_lastStep && onRoute(*m_lastStep, interviewInterested))
        return m_lastStep;
    // The stored step stands for a signed-in user: it is asked for as if signed in, and sign-in
    // comes first where the user is not.
    return OnboardingSteps::resumeStep(Settings::shared().onboardingResumeStepRawValue(), true, interviewInterested);
}

OnboardingStep OnboardingProgress::openingStep(bool signedIn, bool interviewInterested) const
{
    if (!signedIn)
        return OnboardingStep::signIn;
    return kept(interviewInterested).value_or(OnboardingStep::pitch);
}

OnboardingStep OnboardingProgress::stepAfterSignIn(bool interviewInterested) const
{
    return kept(interviewInterested).value_or(OnboardingStep::pitch);
}

void OnboardingProgress::shown(OnboardingStep step)
{
    if (step == OnboardingStep::signIn)
        return;
    m_lastStep = step;
    // Preparing leads to Ready: after a quit or a kill while the answers are on their way, the
    // next launch opens Ready, which tells what became of them.
    const OnboardingStep resumed = step == OnboardingStep::preparing ? OnboardingStep::ready : step;
    Settings::shared().setOnboardingResumeStepRawValue(
        OnboardingSteps::isResumable(resumed) ? std::optional<int>(OnboardingSteps::rawValue(resumed)) : std::nullopt);
}

void OnboardingProgress::completed()
{
    m_lastStep.reset();
    Settings::shared().setOnboardingResumeStepRawValue(std::nullopt);
}
