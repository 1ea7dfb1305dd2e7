/*
 * Defines the two routes through the wizard and the lookups on them. Each neighbour, resume and
 * progress query finds a step's index in the route chosen by interviewInterested. all() lists
 * every declared step and fromRawValue searches it, so a stored number that names no step, such as
 * 10, gives none. The routes and lists are function-local statics, built once and returned by
 * reference.
 */
#include "UI/Onboarding/OnboardingStep.h"

#include <algorithm>

namespace OnboardingSteps {

namespace {

using S = OnboardingStep;

// Linear search; the longer route holds eleven steps.
std::optional<size_t> positionOf(OnboardingStep step, bool interviewInterested)
{
    const auto& route = sequence(interviewInterested);
    const auto it = std::find(route.begin(), route.end(), step);
    if (it == route.end())
        return std::nullopt;
    return size_t(it - route.begin());
}

} // namespace

const std::vector<OnboardingStep>& all()
{
    static const std::vector<OnboardingStep> steps = { S::signIn, S::pitch, S::interest, S::role, S::skills,
        S::cv, S::preparing, S::ready, S::demo, S::recordingModes, S::permissions, S::hotkeys };
    return steps;
}

std::optional<OnboardingStep> fromRawValue(int rawValue)
{
    for (OnboardingStep s : all())
        if (int(s) == rawValue)
            return s;
    return std::nullopt;
}

const std::vector<OnboardingStep>& sequence(bool interviewInterested)
{
    // recordingModes is only on the general route, and role through demo only on the interview
    // route; both routes share sign-in, pitch, interest, permissions and hotkeys.
    static const std::vector<OnboardingStep> interview = { S::signIn, S::pitch, S::interest, S::role, S::skills,
        S::cv, S::preparing, S::ready, S::demo, S::permissions, S::hotkeys };
    static const std::vector<OnboardingStep> general = { S::signIn, S::pitch, S::interest, S::recordingModes,
        S::permissions, S::hotkeys };
    return interviewInterested ? interview : general;
}

std::optional<OnboardingStep> next(OnboardingStep step, bool interviewInterested)
{
    const auto pos = positionOf(step, interviewInterested);
    const auto& route = sequence(interviewInterested);
    // Example: hotkeys is last on both routes, so it has no next; demo is off the general route,
    // so next(demo, false) is none.
    if (!pos || *pos + 1 >= route.size())
        return std::nullopt;
    return route[*pos + 1];
}

std::optional<OnboardingStep> previous(OnboardingStep step, bool interviewInterested)
{
    const auto pos = positionOf(step, interviewInterested);
    if (!pos || *pos == 0)
        return std::nullopt;
    return sequence(interviewInterested)[*pos - 1];
}

// Back is refused on sign-in, on preparing and ready, and on the last two steps; demo and
// recordingModes allow it.
bool allowsBack(OnboardingStep step)
{
    switch (step) {
    case S::signIn:
    case S::preparing:
    case S::ready:
    case S::permissions:
    case S::hotkeys:
        return false;
    default:
        return true;
    }
}

// Only steps from ready onward in declaration order are remembered across launches.
bool isResumable(OnboardingStep step)
{
    switch (step) {
    case S::ready:
    case S::demo:
    case S::recordingModes:
    case S::permissions:
    case S::hotkeys:
        return true;
    default:
        return false;
    }
}

std::optional<OnboardingStep> resumeStep(std::optional<int> storedRawValue, bool isSignedIn, bool interviewInterested)
{
    if (!storedRawValue || !isSignedIn)
        return std::nullopt;
    const auto step = fromRawValue(*storedRawValue);
    // The step must also be on the current route. A stored demo is dropped for a user not
    // interested in interviews, since demo is only on the interview route.
    if (!step || !isResumable(*step) || !positionOf(*step, interviewInterested))
        return std::nullopt;
    return step;
}

std::vector<OnboardingStep> progressSteps(bool interviewInterested)
{
    std::vector<OnboardingStep> steps = sequence(interviewInterested);
    // Example: the interview route's eleven steps become ten dots; the general route has no
    // preparing and keeps its six.
    steps.erase(std::remove(steps.begin(), steps.end(), S::preparing), steps.end());
    return steps;
}

} // namespace OnboardingSteps
