/*
 * Tests the onboarding model: mapping steps to and from raw values and their flags, moving along
 * the two routes that the interested flag selects, choosing a step to resume, the progress dots,
 * how a draft derives its target role and merges skill lists, and the size and lookups of the
 * catalog tables. The step functions are free functions in OnboardingSteps and are fed from tables
 * of cases. Step tests loop over those tables, while draft and catalog tests build values
 * directly.
 */
#include "UI/Onboarding/OnboardingCatalog.h"
#include "UI/Onboarding/OnboardingDraft.h"
#include "UI/Onboarding/OnboardingStep.h"

#include <gtest/gtest.h>

using S = OnboardingStep;
using std::nullopt;
using std::optional;
namespace Steps = OnboardingSteps;

TEST(OnboardingStep, RawValuesAndFlags)
{
    struct Case {
        int raw;
        optional<S> step;
        bool allowsBack, resumable;
    } cases[] = {
        { 0, S::signIn, false, false }, { 1, S::pitch, true, false }, { 2, S::interest, true, false },
        { 3, S::role, true, false }, { 4, S::skills, true, false }, { 5, S::cv, true, false },
        { 6, S::preparing, false, false }, { 7, S::ready, false, true }, { 8, S::demo, true, true },
        { 9, S::recordingModes, true, true }, { 11, S::permissions, false, true }, { 12, S::hotkeys, false, true },
        { 10, nullopt }, { 13, nullopt }, { -1, nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(Steps::fromRawValue(c.raw), c.step);
        // Unmapped raw values have no flags to check.
        if (!c.step)
            continue;
        EXPECT_EQ(Steps::rawValue(*c.step), c.raw);
        EXPECT_EQ(Steps::allowsBack(*c.step), c.allowsBack);
        EXPECT_EQ(Steps::isResumable(*c.step), c.resumable);
    }
}

TEST(OnboardingStep, RouteMoves)
{
    struct Case {
        S step;
        bool interested;
        optional<S> next, previous;
    } cases[] = {
        { S::hotkeys, true, nullopt, S::permissions },
        { S::hotkeys, false, nullopt, S::permissions },
        { S::demo, true, S::permissions, S::ready },
        { S::interest, true, S::role, S::pitch },
        { S::interest, false, S::recordingModes, S::pitch },
        { S::role, false, nullopt, nullopt },          // off the general route
        { S::recordingModes, true, nullopt, nullopt }, // off the interview route
        { S::signIn, true, S::pitch, nullopt },
        { S::permissions, true, S::hotkeys, S::demo },
        { S::permissions, false, S::hotkeys, S::recordingModes },
        { S::preparing, true, S::ready, S::cv },       // previous ignores allowsBack
    };
    for (const Case& c : cases) {
        // Folds the step and the route flag into one number for the trace.
        SCOPED_TRACE(int(c.step) * 10 + c.interested);
        EXPECT_EQ(Steps::next(c.step, c.interested), c.next);
        EXPECT_EQ(Steps::previous(c.step, c.interested), c.previous);
    }
    // Eleven steps on the interested route and six on the other.
    EXPECT_EQ(Steps::sequence(true).size(), 11u);
    EXPECT_EQ(Steps::sequence(false).size(), 6u);
}

TEST(OnboardingStep, ResumeStepAndProgressDots)
{
    struct Case {
        optional<int> stored;
        bool signedIn, interested;
        optional<S> expected;
    } cases[] = {
        { nullopt, true, true, nullopt },
        { 7, false, true, nullopt },
        { 10, true, true, nullopt },
        { 5, true, true, nullopt },  // cv is not resumable
        { 9, true, true, nullopt },  // recordingModes is off the interview route
        { 9, true, false, S::recordingModes },
        { 7, true, true, S::ready },
        { 7, true, false, nullopt },
        { 12, true, false, S::hotkeys },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or(-100));
        EXPECT_EQ(Steps::resumeStep(c.stored, c.signedIn, c.interested), c.expected);
    }
    const auto dots = Steps::progressSteps(true);
    // Ten dots, the eleven steps less preparing.
    EXPECT_EQ(dots.size(), 10u);
    EXPECT_EQ(std::count(dots.begin(), dots.end(), S::preparing), 0);
    EXPECT_EQ(Steps::progressSteps(false), Steps::sequence(false));
}

TEST(OnboardingDraft, TargetRole)
{
    struct Case {
        optional<QString> roleID;
        QString customRole;
        QString expected;
    } cases[] = {
        { nullopt, "Pilot", "" },
        { "other", "  \n ", "" },
        { "other", "  Pilot \r\n", "Pilot" },
        { "design", "Pilot", "Design" },
        { "Design", "", "" }, // ids match case-sensitively
        { "astronaut", "Pilot", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roleID.value_or("<none>").toStdString());
        OnboardingDraft d;
        d.roleID = c.roleID;
        d.customRole = c.customRole;
        EXPECT_EQ(d.targetRole(), c.expected);
        // hasRole is true exactly when the target role is non-empty.
        EXPECT_EQ(d.hasRole(), !c.expected.isEmpty());
    }
}

TEST(OnboardingDraft, MergeSkills)
{
    struct Case {
        QStringList selected;
        QString freeText;
        QStringList expected;
    } cases[] = {
        { { "Python", "SQL" }, "python, Go,,\n React ", { "Python", "SQL", "Go", "React" } },
        { {}, "", {} },
        { { "Excel", "excel" }, "", { "Excel" } },
        { { "SQL" }, " , ,\r\n\u2028\u0085 ,", { "SQL" } },
        { { " padded " }, "a\r\nb\u2029c\vd", { " padded ", "a", "b", "c", "d" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeText.toStdString());
        EXPECT_EQ(OnboardingDraft::merge(c.selected, c.freeText), c.expected);
    }
    OnboardingDraft d;
    d.softSkills = { "Empathy" };
    d.customSoftSkills = "empathy, Humour";
    // allSoftSkills merges in the same way, so "empathy" gives way to the selected "Empathy".
    EXPECT_EQ(d.allSoftSkills(), QStringList({ "Empathy", "Humour" }));
}

TEST(OnboardingCatalog, TablesAndLookups)
{
    EXPECT_EQ(OnboardingCatalog::roles().size(), 15u);
    EXPECT_EQ(OnboardingCatalog::hardSkillsByRole().size(), 14);
    // Fourteen of the fifteen roles have hard-skill lists; "other" has none and falls back to the
    // default list.
    EXPECT_FALSE(OnboardingCatalog::hardSkillsByRole().contains("other"));
    EXPECT_EQ(OnboardingCatalog::role("law")->emoji, QStringLiteral("\u2696\uFE0F"));
    // Role lookup is case-sensitive.
    EXPECT_FALSE(OnboardingCatalog::role("Law"));
    EXPECT_EQ(OnboardingCatalog::hardSkillSuggestions(QStringLiteral("other")), OnboardingCatalog::defaultHardSkills());
    // With no role the suggestions number 10; education has 5.
    EXPECT_EQ(OnboardingCatalog::hardSkillSuggestions(nullopt).size(), 10);
    EXPECT_EQ(OnboardingCatalog::hardSkillSuggestions(QStringLiteral("education")).size(), 5);

    const auto modes = OnboardingCatalog::recordingModes(QStringLiteral("Ctrl+Shift+V"));
    ASSERT_EQ(modes.size(), 4u);
    // The third mode's blurb names the given hotkey, and without one it points to Stop & Paste on
    // the recording panel.
    EXPECT_TRUE(modes[2].blurb.contains(QStringLiteral("press Ctrl+Shift+V to stop and paste")));
    EXPECT_TRUE(OnboardingCatalog::recordingModes(nullopt)[2].blurb.contains(QStringLiteral("Stop & Paste on the recording panel")));
    EXPECT_TRUE(modes[3].blurb.contains(QStringLiteral("saved on this computer")));
    EXPECT_EQ(OnboardingCatalog::pitchFeatures().size(), 3u);
}
