#include "VoiceSessionTestSupport.h"

#include "ScopedSettings.h"
#include "ScriptedSecretStore.h"

#include "Services/Veskel/VeskelAccount.h"

// A recording started while the keyring still reads the stored sign-in, as right after a launch on
// a busy machine: "signed out" is no answer yet, so the start waits for the keyring's.

namespace {

class VoiceSessionSignIn : public VoiceSessionFixture { };

} // namespace

TEST_F(VoiceSessionSignIn, AStartWhileTheKeyringReadsTheSignInWaitsForItsAnswer)
{
    const QString notSignedIn = QStringLiteral("You are not signed in to Brinvo. Sign in from Preferences → Account.");
    struct Case {
        const char* name;
        bool stored;       // the keyring holds a sign-in
        bool locked;       // it stays locked
        bool cancelled;    // the user gives up the recording before it answers
        std::optional<State> then; // none: a recording
    };
    const Case cases[] = {
        { "signed in", true, false, false, std::nullopt },
        { "signed out", false, false, false, State::error(notSignedIn) },
        { "the keyring stays locked", true, true, false, State::error(VeskelAccount::keyringLockedMessage) },
        { "given up meanwhile", true, false, true, State::idle() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<ScriptedSecretStore>();
        if (c.stored)
            secrets->put(QString::fromLatin1(Settings::deviceTokenKey), QStringLiteral("device-token"));
        secrets->stayLocked(c.locked);
        secrets->holdReads();
        ScopedSettings scoped(secrets);
        Settings::shared().loadVeskelDeviceToken(); // the launch's read, not answered yet

        service->startRecording(Mode::voiceMemo);
        EXPECT_EQ(service->state(), State::idle()) << "no answer yet";
        if (c.cancelled)
            service->cancel();
        // Told after the start: its answer has reached the start once this one's has.
        bool answered = false;
        Settings::shared().loadVeskelDeviceToken([&] { answered = true; }, {}, [&] { answered = true; });
        secrets->releaseReads();
        ASSERT_TRUE(TestWait::until([&] { return answered; }));

        if (c.then)
            EXPECT_EQ(service->state(), *c.then);
        else
            EXPECT_EQ(service->state().kind, State::Kind::recording);
        EXPECT_EQ(clients.made.size(), c.then ? 0u : 1u);
        service->cancel();
        clients.made.clear();
    }
}
