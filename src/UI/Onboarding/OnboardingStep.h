#pragma once

#include <optional>
#include <vector>

// The wizard's screens. The numbers are stored (the resume step), so they are fixed; 10 names no
// step.
enum class OnboardingStep : int {
    signIn = 0,
    pitch = 1,
    interest = 2,
    role = 3,
    skills = 4,
    cv = 5,
    preparing = 6,
    ready = 7,
    demo = 8,
    recordingModes = 9,
    permissions = 11,
    hotkeys = 12,
};

// Routes through the wizard: one for interview preparation, one for everybody else.
namespace OnboardingSteps {

std::optional<OnboardingStep> fromRawValue(int rawValue);
inline int rawValue(OnboardingStep step) { return int(step); }
// Every step, in declaration order.
const std::vector<OnboardingStep>& all();

const std::vector<OnboardingStep>& sequence(bool interviewInterested);
// The neighbour on the route; none at either end and for a step off the route. previous() does not
// look at allowsBack().
std::optional<OnboardingStep> next(OnboardingStep step, bool interviewInterested);
std::optional<OnboardingStep> previous(OnboardingStep step, bool interviewInterested);
bool allowsBack(OnboardingStep step);
bool isResumable(OnboardingStep step);

// The remembered step to reopen at: only for a signed-in user, a resumable step, on the route.
std::optional<OnboardingStep> resumeStep(std::optional<int> storedRawValue, bool isSignedIn, bool interviewInterested);
// The route without the preparing screen: the steps that get a progress dot.
std::vector<OnboardingStep> progressSteps(bool interviewInterested);

} // namespace OnboardingSteps
