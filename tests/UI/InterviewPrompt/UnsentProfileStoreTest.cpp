#include "../../Services/Veskel/AccountServiceFixture.h"

#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Onboarding/OnboardingProfileUpload.h"
#include "UI/Onboarding/OnboardingWindowController.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>

// The setup's answers that did not reach the service, through the orders a user meets: a relaunch,
// the service refusing the old sign-in, signing in again as the same account or as another, a
// refusal while the wizard runs. They are kept until the service has them or another account signs
// in, and Ready says the profile is saved only once an upload succeeded.

namespace {

using Step = OnboardingStep;

enum class After {
    relaunch, // the next launch, still signed in
    refusedThenSameAccount, // the next launch finds the old sign-in refused (401), then signs in as the same account
    refusedThenOtherAccount, // the same, then another account signs in
    signedOutThenSameAccount, // signed out from Preferences, then signed in again
    refusedInTheWizard, // the upload itself is refused (401) while the wizard runs, then signed in again
};

struct Case {
    const char* name;
    After after;
    bool kept; // whether the answers are still there afterwards
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class UnsentProfileStoreTest : public AccountServiceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        InterviewPromptWindowController::forgetUnsentProfile();
        Settings& s = Settings::shared();
        s.setOnboardingResumeStepRawValue(std::nullopt);
        s.setOnboardingInterviewInterested(true);
        s.setOnboardingState(Settings::OnboardingState::pending);
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        fake.setDefault("POST", "/api/device/profile/regenerate", FakeAnswer::json(200, {}));
        // As in the program: a request answered 401 signs the device out.
        ServiceSession::shared().setOnTokenRejected([](const QString& token) {
            MainThread::post([token] { VeskelAccount::shared().tokenRejected(token); });
        });
        players.install();
    }
    void TearDown() override
    {
        prompt.reset();
        wizard.reset();
        TestWait::spin(100);
        ServiceSession::shared().setOnTokenRejected({});
        VeskelAccount::shared().signOut();
        InterviewPromptWindowController::forgetUnsentProfile();
        OnboardingDemoView::setPlayerFactory({});
        AccountServiceTest::TearDown();
    }

    // The account the service answers for from now on; refreshing the account information waits
    // for its answer, as a launch and a sign-in ask for it.
    void serviceKnows(const QString& email)
    {
        fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", email } }));
    }
    void refreshAccount()
    {
        bool answered = false;
        VeskelAccount::shared().refreshAccountInfo([&](const auto&) { answered = true; });
        ASSERT_TRUE(TestWait::until([&] { return answered; }));
    }
    // A launch with a stored sign-in: taken up, then the account information is asked for.
    void launch()
    {
        VeskelAccount::shared().storedTokenDidLoad();
        ASSERT_NO_FATAL_FAILURE(refreshAccount());
    }
    // What an approved browser sign-in does: the new token, the credential change, signed in, the
    // account information.
    void signInAgain(const QString& newToken, const QString& email)
    {
        serviceKnows(email);
        signInAs(newToken);
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange));
        VeskelAccount::shared().storedTokenDidLoad();
        ASSERT_NO_FATAL_FAILURE(refreshAccount());
        ASSERT_EQ(VeskelAccount::shared().accountInfo()->email, email);
    }
    void settle() { clock.advance(0.5); }
    void passPreparing()
    {
        for (int i = 0; i < 6; ++i)
            clock.advance(1.0);
        settle();
    }
    void openWizard()
    {
        wizard = std::make_unique<OnboardingWindowController>(clock);
        wizard->show();
        settle();
    }
    QString readyTexts() const
    {
        QStringList texts;
        if (wizard->currentScreen())
            for (QLabel* l : wizard->currentScreen()->findChildren<QLabel*>())
                texts << l->text();
        return texts.join('\n');
    }
    // Ready as built now, on whatever screen the wizard was.
    QString readyNow()
    {
        wizard->transition(Step::ready);
        settle();
        return readyTexts();
    }
    int uploads() const { return fake.requestCount("POST", "/api/device/profile"); }

    FakePermissions permissions;
    FakeDemoPlayers players;
    FakeNotifications notices;
    std::unique_ptr<OnboardingWindowController> wizard;
    std::unique_ptr<InterviewPromptWindowController> prompt;
};

const QString kSaved = QStringLiteral("We prepared a personal prompt");
const QString kCheckmark = QStringLiteral("\u2713 Personal prompt");

TEST_P(UnsentProfileStoreTest, TheAnswersWaitUntilTheServiceHasThemOrAnotherAccountSignsIn)
{
    const Case& c = GetParam();
    const bool refusedUpload = c.after == After::refusedInTheWizard;

    // Signed in as Ada; the wizard's upload fails.
    serviceKnows(QStringLiteral("ada@example.com"));
    signInAs(QStringLiteral("tok-ada"));
    ASSERT_NO_FATAL_FAILURE(launch());
    fake.enqueue("POST", "/api/device/profile",
        refusedUpload ? FakeAnswer::error(401, QStringLiteral("invalid device token")) : FakeAnswer::error(500, QStringLiteral("no")));
    openWizard();
    wizard->draft().roleID = QStringLiteral("other");
    wizard->draft().customRole = QStringLiteral("Paralegal");
    wizard->draft().hardSkills = QStringList { QStringLiteral("Research") };
    wizard->transition(Step::cv);
    settle();
    wizard->handleSkipCV();
    ASSERT_TRUE(TestWait::until([&] { return wizard->profileUploadFailure().has_value(); }));
    EXPECT_EQ(uploads(), 1);

    switch (c.after) {
    case After::relaunch:
    case After::refusedThenSameAccount:
    case After::refusedThenOtherAccount:
        passPreparing();
        ASSERT_EQ(wizard->currentStep(), Step::ready);
        wizard.reset();
        if (c.after != After::relaunch) {
            fake.enqueue("GET", "/api/device/me", FakeAnswer::error(401, QStringLiteral("invalid device token")));
            ASSERT_NO_FATAL_FAILURE(launch());
            ASSERT_FALSE(VeskelAccount::shared().isSignedIn());
            ASSERT_NO_FATAL_FAILURE(signInAgain(QStringLiteral("tok-2"),
                c.after == After::refusedThenOtherAccount ? QStringLiteral("bob@example.com") : QStringLiteral("Ada@Example.com")));
        } else {
            ASSERT_NO_FATAL_FAILURE(launch());
        }
        openWizard();
        EXPECT_EQ(wizard->currentStep(), Step::ready);
        break;
    case After::signedOutThenSameAccount:
        VeskelAccount::shared().signOut();
        ASSERT_NO_FATAL_FAILURE(signInAgain(QStringLiteral("tok-2"), QStringLiteral("ada@example.com")));
        passPreparing();
        break;
    case After::refusedInTheWizard:
        ASSERT_TRUE(TestWait::until([] { return !VeskelAccount::shared().isSignedIn(); }));
        settle();
        EXPECT_EQ(wizard->currentStep(), Step::signIn);
        ASSERT_NO_FATAL_FAILURE(signInAgain(QStringLiteral("tok-2"), QStringLiteral("ada@example.com")));
        settle();
        passPreparing();
        break;
    }

    // Ready never says saved: the service holds nothing.
    const QString ready = readyNow();
    EXPECT_FALSE(ready.contains(kSaved)) << ready.toStdString();
    EXPECT_FALSE(ready.contains(kCheckmark)) << ready.toStdString();
    EXPECT_TRUE(ready.contains(c.kept ? QStringLiteral("Your answers are kept") : OnboardingProfileUpload::missingText()))
        << ready.toStdString();
    EXPECT_EQ(InterviewPromptWindowController::unsentProfile().has_value(), c.kept);

    // The Interview Prompt window offers them, and Generate sends them with the sign-in of now.
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    prompt = std::make_unique<InterviewPromptWindowController>(clock, [] {});
    const int loads = fake.requestCount("GET", "/api/device/profile");
    prompt->show();
    ASSERT_TRUE(TestWait::until([&] {
        return fake.requestCount("GET", "/api/device/profile") > loads && prompt->statusLine().label->text() != "Loading your profile…";
    }));
    const QString notice = QString::fromLatin1(UnsentProfileStore::kNoticeTag);
    if (!c.kept) {
        EXPECT_EQ(notices.shownTagged(notice), QString()) << "a notice still says the answers are kept";
        EXPECT_EQ(prompt->roleField()->text(), QString());
        EXPECT_NE(prompt->statusLine().label->text(), QString::fromUtf8(InterviewPromptWindowController::kUnsentProfileNote));
        EXPECT_EQ(uploads(), 1);
        return;
    }
    EXPECT_EQ(prompt->roleField()->text(), QStringLiteral("Paralegal"));
    EXPECT_EQ(prompt->statusLine().label->text(), QString::fromUtf8(InterviewPromptWindowController::kUnsentProfileNote));
    // Refused while the wizard was on its sign-in screen, the failure could not wait for Ready: a
    // notice tells it until the answers are sent.
    if (refusedUpload)
        EXPECT_EQ(notices.shownTagged(notice), QString::fromUtf8(OnboardingProfileUpload::kNotificationTitle));
    prompt->handleGenerate();
    ASSERT_TRUE(TestWait::until([&] { return uploads() == 2; }));
    const FakeRequest sent = fake.requests("POST", "/api/device/profile").last();
    EXPECT_EQ(sent.json().value("targetRole").toString(), QStringLiteral("Paralegal"));
    EXPECT_EQ(sent.json().value("hardSkills").toArray(), QJsonArray({ "Research" }));
    EXPECT_EQ(sent.header("Authorization").value_or(QByteArray()), "Bearer " + token().toUtf8());
    ASSERT_TRUE(TestWait::until([] { return !InterviewPromptWindowController::unsentProfile(); }));

    // Now that the service has them, Ready says so, and no notice says otherwise.
    const QString after = readyNow();
    EXPECT_TRUE(after.contains(kSaved)) << after.toStdString();
    EXPECT_EQ(notices.shownTagged(notice), QString());
}

INSTANTIATE_TEST_SUITE_P(Orders, UnsentProfileStoreTest,
    ::testing::Values(Case { "FailedUploadThenRelaunch", After::relaunch, true },
        Case { "RefusedAtRelaunchThenSameAccount", After::refusedThenSameAccount, true },
        Case { "RefusedAtRelaunchThenAnotherAccount", After::refusedThenOtherAccount, false },
        Case { "SignedOutThenSameAccount", After::signedOutThenSameAccount, true },
        Case { "RefusedInTheWizardThenSameAccount", After::refusedInTheWizard, true }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
