/*
 * Exercises Settings over a KeyValueStore for plain values and a SecretStore for the device token,
 * along with the stores themselves. Table tests pin the read rules: defaults when a key is absent,
 * clamping, exact raw values, and reads never writing back. They also pin the write rules:
 * trimming, and removing a key instead of storing a default or blank value. Token tests use
 * ScriptedSecretStore to hold, refuse or stall keyring answers, and check that the store is read
 * once, that callers never wait and that a late answer never undoes a newer change. Later tests
 * cover derived addresses, the one-time legacy copy, file-store typing and permissions, and how
 * createForProcess picks its stores.
 */
#include <gtest/gtest.h>

#include "Utilities/Prompts.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include "ScriptedSecretStore.h"
#include "TestWait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>

namespace {

// Each table row builds its own Fixture, so it starts from empty stores. settings is declared last
// because members initialise in declaration order and it needs both pointers above.
struct Fixture {
    std::shared_ptr<KeyValueStore> store = KeyValueStore::inMemory();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    Settings settings { store, secrets };
};

QString str(const std::optional<QString>& s) { return s.value_or(QStringLiteral("<none>")); }

} // namespace

TEST(Settings, ReadRules)
{
    using Read = std::function<QVariant(const Settings&)>;
    // Readers that return an optional are wrapped to give the text none when empty, so absent and
    // real values go through the same toString comparison.
    const Read snooze = [](const Settings& s) {
        const auto v = s.meetingPromptSnoozeUntil();
        return v ? QVariant(*v) : QVariant(QStringLiteral("none"));
    };
    const Read resumeStep = [](const Settings& s) {
        const auto v = s.onboardingResumeStepRawValue();
        return v ? QVariant(*v) : QVariant(QStringLiteral("none"));
    };
    const Read interest = [](const Settings& s) {
        const auto v = s.onboardingInterviewInterested();
        return v ? QVariant(*v) : QVariant(QStringLiteral("none"));
    };
    // Enum readers are compared by their int value.
    const Read captureMode = [](const Settings& s) { return QVariant(int(s.captureMode())); };
    const Read onboarding = [](const Settings& s) { return QVariant(int(s.onboardingState())); };
    // An invalid QVariant; as a stored value it means the key is never written.
    const QVariant none;
    const int voiceMemo = int(Settings::CaptureMode::voiceMemo);
    const QString assistDefault = Prompts::shared().aiAssist.defaultUserPrefix;
    const QString summaryDefault = Prompts::shared().transcriptionSummarisation.defaultPrompt;

    // Notable rows: text 12 reads as integer 12. Snooze 0 or negative reads as none. captureMode
    // and defaultPasteMode accept only exact raw values, so Transcribe and Rich fall back.
    // onboardingState outside 0..2 reads 0. Resume step and interview interest must have the right
    // stored type.
    const struct {
        const char* key;
        QVariant stored; // invalid: the key is absent
        Read read;
        // Clamps: voiceSessionMaxAgeSeconds keeps 0 but otherwise lies in 600..3000 (100 → 600,
        // 4000 → 3000). ragMaxOutputTokens lies in 128..32000, and text like abc reads as 0 → 128.
        // An empty summary prompt falls back to the default, but an empty assist prompt stays
        // empty.
        QVariant expected;
    } cases[] = {
        { "hotkeyKeyCode", none, [](auto& s) { return s.hotkeyKeyCode(); }, 9 },
        { "hotkeyKeyCode", 0, [](auto& s) { return s.hotkeyKeyCode(); }, 0 },
        { "hotkeyKeyCode", "12", [](auto& s) { return s.hotkeyKeyCode(); }, 12 },
        { "hotkeyModifiers", none, [](auto& s) { return s.hotkeyModifiers(); }, quint64(0x120000) },
        { "voiceHotkeyKeyCode", none, [](auto& s) { return s.voiceHotkeyKeyCode(); }, 49 },
        { "voiceHotkeyModifiers", none, [](auto& s) { return s.voiceHotkeyModifiers(); }, quint64(0xC0000) },
        { "voicePasteHotkeyKeyCode", none, [](auto& s) { return s.voicePasteHotkeyKeyCode(); }, 49 },
        { "voicePasteHotkeyModifiers", none, [](auto& s) { return s.voicePasteHotkeyModifiers(); }, quint64(0xE0000) },
        { "voicePasteHotkeyModifiers", 0, [](auto& s) { return s.voicePasteHotkeyModifiers(); }, quint64(0) },
        { "launchAtLogin", none, [](auto& s) { return s.launchAtLogin(); }, true },
        { "launchAtLogin", false, [](auto& s) { return s.launchAtLogin(); }, false },
        { "launchAtLogin", "no", [](auto& s) { return s.launchAtLogin(); }, false },
        { "meetingDetectionEnabled", none, [](auto& s) { return s.meetingDetectionEnabled(); }, true },
        { "meetingDetectionEnabled", false, [](auto& s) { return s.meetingDetectionEnabled(); }, false },
        { "voiceMemoAIRewriteEnabled", none, [](auto& s) { return s.voiceMemoAIRewriteEnabled(); }, true },
        { "voiceMemoAIRewriteEnabled", false, [](auto& s) { return s.voiceMemoAIRewriteEnabled(); }, false },
        { "voiceMemoAIRewriteEnabled", "YES", [](auto& s) { return s.voiceMemoAIRewriteEnabled(); }, true },
        { "didAutoEnrollLaunchAtLogin", none, [](auto& s) { return s.didAutoEnrollLaunchAtLogin(); }, false },
        { "transcriptionAutoSummariseEnabled", none, [](auto& s) { return s.transcriptionAutoSummariseEnabled(); }, false },
        { "meetingPromptSnoozeMinutes", none, [](auto& s) { return s.meetingPromptSnoozeMinutes(); }, 60 },
        { "meetingPromptSnoozeMinutes", 0, [](auto& s) { return s.meetingPromptSnoozeMinutes(); }, 0 },
        { "meetingPromptSnoozeUntil", none, snooze, "none" },
        { "meetingPromptSnoozeUntil", 0, snooze, "none" },
        { "meetingPromptSnoozeUntil", -3.5, snooze, "none" },
        { "meetingPromptSnoozeUntil", 1700000000.25, snooze, 1700000000.25 },
        { "captureMode", none, captureMode, voiceMemo },
        { "captureMode", "Transcribe", captureMode, voiceMemo },
        { "captureMode", "liveAI", captureMode, int(Settings::CaptureMode::liveAI) },
        { "captureMode", "systemAudio", captureMode, int(Settings::CaptureMode::meetingRecording) },
        { "defaultPasteMode", "rich", [](auto& s) { return int(s.defaultPasteMode()); }, int(PasteMode::rich) },
        { "defaultPasteMode", "Rich", [](auto& s) { return int(s.defaultPasteMode()); }, int(PasteMode::plain) },
        { "onboardingState", none, onboarding, 0 },
        { "onboardingState", 1, onboarding, 1 },
        { "onboardingState", 2, onboarding, 2 },
        { "onboardingState", 3, onboarding, 0 },
        { "onboardingState", -1, onboarding, 0 },
        { "onboardingResumeStep", 4, resumeStep, 4 },
        { "onboardingResumeStep", "4", resumeStep, "none" },
        { "onboardingInterviewInterest", true, interest, true },
        { "onboardingInterviewInterest", 1, interest, "none" },
        { "voiceSessionMaxAgeSeconds", none, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 1500 },
        { "voiceSessionMaxAgeSeconds", 0, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 0 },
        { "voiceSessionMaxAgeSeconds", 100, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 600 },
        { "voiceSessionMaxAgeSeconds", -5, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 600 },
        { "voiceSessionMaxAgeSeconds", 4000, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 3000 },
        { "voiceSessionMaxAgeSeconds", 1200, [](auto& s) { return s.voiceSessionMaxAgeSeconds(); }, 1200 },
        { "ragMaxOutputTokens", none, [](auto& s) { return s.ragMaxOutputTokens(); }, 512 },
        { "ragMaxOutputTokens", 0, [](auto& s) { return s.ragMaxOutputTokens(); }, 128 },
        { "ragMaxOutputTokens", 50, [](auto& s) { return s.ragMaxOutputTokens(); }, 128 },
        { "ragMaxOutputTokens", 100000, [](auto& s) { return s.ragMaxOutputTokens(); }, 32000 },
        { "ragMaxOutputTokens", "abc", [](auto& s) { return s.ragMaxOutputTokens(); }, 128 },
        { "reasoningEffort", none, [](auto& s) { return s.reasoningEffort(); }, "medium" },
        { "reasoningEffort", "HIGH", [](auto& s) { return s.reasoningEffort(); }, "medium" },
        { "reasoningEffort", "xhigh", [](auto& s) { return s.reasoningEffort(); }, "xhigh" },
        { "reasoningEffort", "low", [](auto& s) { return s.reasoningEffort(); }, "low" },
        { "aiAssistSystemPrompt", none, [](auto& s) { return s.aiAssistSystemPrompt(); }, assistDefault },
        { "aiAssistSystemPrompt", "", [](auto& s) { return s.aiAssistSystemPrompt(); }, "" },
        { "transcriptionSummarisationPrompt", "", [](auto& s) { return s.transcriptionSummarisationPrompt(); }, summaryDefault },
        { "transcriptionSummarisationPrompt", "Mine", [](auto& s) { return s.transcriptionSummarisationPrompt(); }, "Mine" },
        { "voiceMemoRewriteInstructions", none, [](auto& s) { return s.voiceMemoRewriteInstructions(); }, "" },
        { "veskelServerURL", none, [](auto& s) { return s.veskelServerURLString(); }, "http://localhost:8793" },
        { "veskelServerURL", "", [](auto& s) { return s.veskelServerURLString(); }, "http://localhost:8793" },
        { "veskelServerURL", " http://x/ ", [](auto& s) { return s.veskelServerURLString(); }, " http://x/ " },
        { "veskelRealtimeMode", none, [](auto& s) { return str(s.veskelRealtimeMode()); }, "<none>" },
        { "veskelRealtimeMode", "direct", [](auto& s) { return str(s.veskelRealtimeMode()); }, "direct" },
        { "costTrackingDate", none, [](auto& s) { return s.costTrackingDate(); }, "" },
        { "tokensInputToday", none, [](auto& s) { return s.tokensInputToday(); }, qint64(0) },
        { "chatCostTotalUSD", 1.25, [](auto& s) { return s.chatCostTotalUSD(); }, 1.25 },
        { "transcriptionCostTodayUSD", "0.5", [](auto& s) { return s.transcriptionCostTodayUSD(); }, 0.5 },
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.stored.isValid())
            f.store->setObject(QString::fromLatin1(c.key), c.stored);
        const QVariant got = c.read(f.settings);
        // Comparing through toString lets int, qint64, double and string forms of the same value
        // match.
        EXPECT_EQ(got.toString(), c.expected.toString()) << c.key << " stored " << c.stored.toString().toStdString();
        // A read never rewrites the stored value.
        EXPECT_EQ(f.store->object(QString::fromLatin1(c.key)), c.stored) << c.key;
    }
}

TEST(Settings, WriteRules)
{
    Fixture f;
    KeyValueStore& store = *f.store;
    Settings& s = f.settings;

    // Server writes trim surrounding whitespace, trailing slashes and a leading slash. A value
    // that is blank after trimming, or that equals the default root with or without a trailing
    // slash, removes the key instead.
    const struct {
        QString written;
        QVariant stored; // invalid: the key is removed
    } servers[] = {
        { " \n https://my.example.com/// \t", "https://my.example.com" },
        { "http://localhost:8793", {} },
        { "http://localhost:8793/", {} },
        { "   ", {} },
        { "", {} },
        { "/https://a.example/path/", "https://a.example/path" },
    };
    for (const auto& c : servers) {
        // Planting a value first makes a removal show as the key going away, not as it never
        // having been written.
        store.setString("veskelServerURL", "something");
        s.setVeskelServerURLString(c.written);
        EXPECT_EQ(store.object("veskelServerURL"), c.stored) << c.written.toStdString();
    }

    // Rewrite instructions with content are stored untrimmed, but whitespace-only text removes the
    // key.
    s.setVoiceMemoRewriteInstructions("  keep it short \n");
    EXPECT_EQ(store.object("voiceMemoRewriteInstructions"), QVariant("  keep it short \n"));
    s.setVoiceMemoRewriteInstructions(" \n\t ");
    EXPECT_FALSE(store.contains("voiceMemoRewriteInstructions"));

    s.setMeetingPromptSnoozeUntil(1700000123.5);
    EXPECT_EQ(s.meetingPromptSnoozeUntil(), 1700000123.5);
    // Clearing the snooze stores 0 instead of removing the key, and the reader maps 0 back to no
    // snooze.
    s.setMeetingPromptSnoozeUntil(std::nullopt);
    EXPECT_EQ(store.object("meetingPromptSnoozeUntil"), QVariant(qint64(0)));
    EXPECT_EQ(s.meetingPromptSnoozeUntil(), std::nullopt);

    s.setVeskelRealtimeMode(QStringLiteral("proxy"));
    EXPECT_EQ(s.veskelRealtimeMode(), QStringLiteral("proxy"));
    s.setVeskelRealtimeMode(QString());
    EXPECT_FALSE(store.contains("veskelRealtimeMode"));

    s.setOnboardingResumeStepRawValue(3);
    // Integers are stored as qint64, so the stored QVariant has that type.
    EXPECT_EQ(store.object("onboardingResumeStep"), QVariant(qint64(3)));
    s.setOnboardingResumeStepRawValue(std::nullopt);
    EXPECT_FALSE(store.contains("onboardingResumeStep"));
    s.setOnboardingInterviewInterested(false);
    EXPECT_EQ(s.onboardingInterviewInterested(), false);

    // Enums are stored by raw value: capture mode and paste mode as strings, onboarding state as
    // its integer.
    s.setCaptureMode(Settings::CaptureMode::meetingRecording);
    EXPECT_EQ(store.object("captureMode"), QVariant("systemAudio"));
    s.setDefaultPasteMode(PasteMode::rich);
    EXPECT_EQ(store.object("defaultPasteMode"), QVariant("rich"));
    s.setOnboardingState(Settings::OnboardingState::completed);
    EXPECT_EQ(store.object("onboardingState"), QVariant(qint64(2)));
    // Modifier masks combine with bitwise or and read back as the combined mask.
    s.setHotkeyModifiers(Settings::commandKeyMask | Settings::controlKeyMask);
    EXPECT_EQ(s.hotkeyModifiers(), 0x140000u);
    s.setChatCostTodayUSD(0.125);
    EXPECT_EQ(store.object("chatCostTodayUSD"), QVariant(0.125));

    // The token lives only in the secret store.
    EXPECT_FALSE(s.isAIEnabled());
    // The token goes only to the secret store. isAIEnabled follows whether a token is present, and
    // no key-value key mentions Token.
    s.setVeskelDeviceToken("tok-1");
    EXPECT_EQ(f.secrets->string("veskelDeviceToken"), QStringLiteral("tok-1"));
    EXPECT_TRUE(s.isAIEnabled());
    EXPECT_FALSE(store.keys().join(',').contains("Token"));
    // An empty token removes the secret instead of storing an empty string.
    s.setVeskelDeviceToken(QString());
    EXPECT_EQ(f.secrets->string("veskelDeviceToken"), std::nullopt);
    EXPECT_EQ(s.veskelDeviceToken(), QString());
    EXPECT_FALSE(s.isAIEnabled());
}

TEST(Settings, DeviceTokenIsReadOnceAndFollowsWritesAndRemovals)
{
    // ScriptedSecretStore counts reads and writes. peek inspects its contents without adding to
    // the read count, as the final check of this test relies on.
    auto secrets = std::make_shared<ScriptedSecretStore>();
    secrets->put(Settings::deviceTokenKey, "stored");
    Settings s(KeyValueStore::inMemory(), secrets);
    // Three reads cost one store read: the first fetches the token and later ones use the cached
    // copy.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("stored"));
    EXPECT_TRUE(s.isAIEnabled());
    EXPECT_EQ(secrets->reads.load(), 1);

    EXPECT_TRUE(s.setVeskelDeviceToken("new").ok());
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("new"));
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), QStringLiteral("new"));

    // A refused write keeps the old token; a refused removal still signs out in memory.
    secrets->refusal = "collection is locked";
    const auto refused = s.setVeskelDeviceToken("newer");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), QStringLiteral("collection is locked"));
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("new"));
    EXPECT_FALSE(s.setVeskelDeviceToken(QString()).ok());
    EXPECT_EQ(s.veskelDeviceToken(), QString());
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), QStringLiteral("new"));

    // Asynchronous: a removal is seen at once, a write once the store took it.
    secrets->refusal.clear();
    std::optional<bool> wrote;
    s.setVeskelDeviceTokenAsync("async", [&](const SecretStore::Status& status) { wrote = status.ok(); });
    ASSERT_TRUE(TestWait::until([&] { return wrote.has_value(); }));
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("async"));
    s.setVeskelDeviceTokenAsync(QString());
    EXPECT_EQ(s.veskelDeviceToken(), QString());
    EXPECT_TRUE(TestWait::until([&] { return !secrets->peek(Settings::deviceTokenKey); }));
    // No write or removal above triggered a further store read.
    EXPECT_EQ(secrets->reads.load(), 1);
}

TEST(Settings, BackgroundTokenLoadNeverMakesTheCallerWait)
{
    auto secrets = std::make_shared<ScriptedSecretStore>();
    secrets->put(Settings::deviceTokenKey, "stored");
    // holdReads keeps the store's read from finishing until releaseReads, so the load stays in
    // flight.
    secrets->holdReads();
    Settings s(KeyValueStore::inMemory(), secrets);
    int loaded = 0;
    // Two loads during one read share it: reads reaches 1, and both callbacks fire when it ends.
    s.loadVeskelDeviceToken([&] { ++loaded; });
    s.loadVeskelDeviceToken([&] { ++loaded; });
    ASSERT_TRUE(TestWait::until([&] { return secrets->reads.load() == 1; }));
    // The keyring has not answered: the main thread reads "signed out" instead of waiting.
    EXPECT_EQ(s.veskelDeviceToken(), QString());
    EXPECT_FALSE(s.isAIEnabled());
    // Spins briefly to show that no callback fires while the read is held.
    TestWait::spin(20);
    EXPECT_EQ(loaded, 0);

    secrets->releaseReads();
    ASSERT_TRUE(TestWait::until([&] { return loaded == 2; }));
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("stored"));
    EXPECT_EQ(secrets->reads.load(), 1);
    // With the token known, a load calls back without reading again; the test still waits for the
    // callback to arrive.
    s.loadVeskelDeviceToken([&] { ++loaded; }); // known already: no second read
    ASSERT_TRUE(TestWait::until([&] { return loaded == 3; }));
    EXPECT_EQ(secrets->reads.load(), 1);
}

// However long the keyring's prompt stays open and however it ends, the read ends in one answer:
// the token (unlocked) or "stayed locked" (cancelled), told to every caller, with the one read the
// prompt belongs to and no second one (which would open a second prompt). A later load reads again.
TEST(Settings, AKeyringPromptEndsInOneAnswerWhateverItsOrder)
{
    // Three flags give six orders: the prompt ends before or after the time-out, it ends unlocked
    // or cancelled, and after a time-out a second load may join while the first waits.
    struct Case {
        const char* order;
        bool timesOut; // the prompt is still open when the read's time-out passes
        bool unlocked; // else cancelled
        bool secondCaller; // another load arrives while the first waits
    };
    const Case cases[] = {
        { "unlocked before the time-out", false, true, false },
        { "cancelled before the time-out", false, false, false },
        { "unlocked after the time-out", true, true, false },
        { "cancelled after the time-out", true, false, false },
        { "unlocked after the time-out, a second read waiting", true, true, true },
        { "cancelled after the time-out, a second read waiting", true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        auto secrets = std::make_shared<ScriptedSecretStore>();
        secrets->put(Settings::deviceTokenKey, "stored");
        Settings s(KeyValueStore::inMemory(), secrets);
        int loaded = 0, toldWaiting = 0, toldLocked = 0;
        // loadVeskelDeviceToken takes three callbacks: token known, read still open past its
        // time-out, and keyring stayed locked.
        const auto load = [&] { s.loadVeskelDeviceToken([&] { ++loaded; }, [&] { ++toldWaiting; }, [&] { ++toldLocked; }); };
        const int callers = c.secondCaller ? 2 : 1;
        if (c.timesOut) {
            // stopAnswering keeps the read open past its time-out. The waiting callback fires, and
            // the state shows waitingForKeyring with an unlock wait while the token reads empty.
            secrets->stopAnswering();
            load();
            ASSERT_TRUE(TestWait::until([&] { return toldWaiting == 1; }));
            EXPECT_EQ(s.deviceTokenState(), Settings::DeviceTokenState::waitingForKeyring);
            EXPECT_EQ(s.keyringWait(), SecretStore::Wait::unlock);
            EXPECT_EQ(s.veskelDeviceToken(), QString());
            if (c.secondCaller) {
                load(); // told at once, answered with the first
                ASSERT_TRUE(TestWait::until([&] { return toldWaiting == 2; }));
            }
            // stayLocked sets how the prompt ends, and answerAgain lets the pending read finish
            // with that outcome.
            secrets->stayLocked(!c.unlocked);
            secrets->answerAgain(); // the prompt ends
        } else {
            // Without a time-out, the outcome is set before the load, so the read finishes without
            // a waiting callback.
            secrets->stayLocked(!c.unlocked);
            load();
        }
        // Every caller gets exactly one final answer, either loaded or locked.
        ASSERT_TRUE(TestWait::until([&] { return loaded + toldLocked == callers; }))
            << "loaded " << loaded << ", locked " << toldLocked;
        // Gives any stray second callback time to appear before the counts are checked.
        TestWait::spin(50);
        EXPECT_EQ(loaded, c.unlocked ? callers : 0);
        EXPECT_EQ(toldLocked, c.unlocked ? 0 : callers);
        EXPECT_EQ(toldWaiting, c.timesOut ? callers : 0);
        EXPECT_EQ(secrets->reads.load(), 1) << "a second read opens a second prompt";
        EXPECT_EQ(secrets->unanswered(), 0);
        // A cancelled prompt ends in keyringLocked, a state apart from known, with the token
        // reading empty.
        EXPECT_EQ(s.deviceTokenState(), c.unlocked ? Settings::DeviceTokenState::known : Settings::DeviceTokenState::keyringLocked);
        EXPECT_EQ(s.veskelDeviceToken(), c.unlocked ? QStringLiteral("stored") : QString());
        if (c.unlocked)
            continue;
        // Asked again (Sign In): one more read, and the callers still waiting get the token.
        secrets->stayLocked(false);
        load();
        // Worked count for two earlier callers told locked: the one new load yields three loaded
        // callbacks, the two earlier callers plus the new one, all from the single second read.
        ASSERT_TRUE(TestWait::until([&] { return loaded == callers + 1; }));
        EXPECT_EQ(secrets->reads.load(), 2);
        EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("stored"));
    }
}

// A sign-in made while the read waits is newer than the read's late answer.
TEST(Settings, ALateAnswerToAReadLeavesANewerSignInAlone)
{
    auto secrets = std::make_shared<ScriptedSecretStore>();
    Settings s(KeyValueStore::inMemory(), secrets);
    // The read started by the load below stays open, so only the waiting callback fires.
    secrets->stopAnswering();
    int toldWaiting = 0, loaded = 0;
    s.loadVeskelDeviceToken([&] { ++loaded; }, [&] { ++toldWaiting; });
    ASSERT_TRUE(TestWait::until([&] { return toldWaiting == 1; }));
    // The synchronous set returns ok even though the store is stalled. The token is held in memory
    // and its save waits.
    EXPECT_TRUE(s.setVeskelDeviceToken("approved").ok()); // a save the keyring also leaves waiting
    ASSERT_TRUE(TestWait::until([&] { return loaded == 1; })); // the token is known now
    secrets->answerAgain(); // the read finds nothing; the save goes in
    ASSERT_TRUE(TestWait::until([&] { return !s.isDeviceTokenSavePending(); }));
    TestWait::spin(50);
    // The late read found nothing, and the newer token is kept in memory and in the store. There
    // is exactly one write, and loaded stays at 1.
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("approved"));
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), QStringLiteral("approved"));
    EXPECT_EQ(secrets->writes.load(), 1);
    EXPECT_EQ(loaded, 1);
}

TEST(Settings, ATokenTheKeyringLeavesUnansweredIsKeptAndSavedOnceItAnswers)
{
    auto secrets = std::make_shared<ScriptedSecretStore>();
    Settings s(KeyValueStore::inMemory(), secrets);
    EXPECT_EQ(s.veskelDeviceToken(), QString());
    secrets->stopAnswering();
    std::optional<SecretStore::Status> status;
    // The async set reports ok while the store is stalled. The token is usable at once, and
    // isDeviceTokenSavePending marks the unsaved copy.
    s.setVeskelDeviceTokenAsync("approved", [&](const SecretStore::Status& st) { status = st; });
    ASSERT_TRUE(TestWait::until([&] { return status.has_value(); }));
    // The approval is not wasted: signed in now, saved later.
    EXPECT_TRUE(status->ok());
    EXPECT_EQ(s.veskelDeviceToken(), QStringLiteral("approved"));
    EXPECT_TRUE(s.isDeviceTokenSavePending());
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), std::nullopt);

    // Once the store answers, the waiting save runs and the pending flag clears.
    secrets->answerAgain();
    ASSERT_TRUE(TestWait::until([&] { return !s.isDeviceTokenSavePending(); }));
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), QStringLiteral("approved"));

    // A later change wins over a save still waiting: a sign-out meanwhile is never undone.
    secrets->stopAnswering();
    // With the store stalled, a save of second and then an async removal queue up. The removal is
    // the later change, so second must never reach the store.
    EXPECT_TRUE(s.setVeskelDeviceToken("second").ok());
    s.setVeskelDeviceTokenAsync(QString());
    secrets->answerAgain();
    // The write count taken before the synchronous removal shows that the removal adds no write.
    const int writes = secrets->writes.load();
    // The removal goes through now, on the keyring's queue behind the save that waited: once it
    // returns, that save has run or been dropped.
    s.setVeskelDeviceToken(QString());
    EXPECT_EQ(secrets->writes.load(), writes);
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), std::nullopt);
    EXPECT_EQ(s.veskelDeviceToken(), QString());
}

TEST(Settings, DerivedAddresses)
{
    const struct {
        QVariant stored;
        QString server;
        QString api;
        QString realtime;
    } cases[] = {
        { {}, "http://localhost:8793", "http://localhost:8793/v1", "ws://localhost:8793" },
        { "https://api.example.com", "https://api.example.com", "https://api.example.com/v1", "wss://api.example.com" },
        { "http://10.0.0.2:9000/base", "http://10.0.0.2:9000/base", "http://10.0.0.2:9000/base/v1", "ws://10.0.0.2:9000/base" },
        { "https://h.example/base/", "https://h.example/base/", "https://h.example/base/v1", "wss://h.example/base/" },
        { "HTTP://h.example", "http://h.example", "http://h.example/v1", "wss://h.example" },
        { "not an address", "http://localhost:8793", "http://localhost:8793/v1", "ws://localhost:8793" },
        { "ftp://h.example", "ftp://h.example", "ftp://h.example/v1", "wss://h.example" },
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.stored.isValid())
            f.store->setObject("veskelServerURL", c.stored);
        EXPECT_EQ(f.settings.veskelServerURL().toString(), c.server) << c.stored.toString().toStdString();
        EXPECT_EQ(f.settings.veskelAPIBaseURL().toString(), c.api) << c.stored.toString().toStdString();
        ASSERT_TRUE(f.settings.veskelRealtimeBaseURL().has_value());
        EXPECT_EQ(f.settings.veskelRealtimeBaseURL()->toString(), c.realtime) << c.stored.toString().toStdString();
    }

    // The production build's default root.
    BuildVariant::setBundleIdentifier(BuildVariant::productionIdentifier);
    Fixture prod;
    EXPECT_EQ(prod.settings.veskelServerURL().toString(), QStringLiteral(BRINVO_SERVICE_ROOT));
    EXPECT_EQ(prod.settings.veskelRealtimeBaseURL()->scheme(), "wss");
    BuildVariant::setBundleIdentifier(QStringLiteral("com.Veskel.Veskel.test"));
}

TEST(Settings, LegacyCopyHappensOnceAndOnlyForMissingKeys)
{
    // standard plays the legacy store and suite the shared one.
    auto standard = KeyValueStore::inMemory();
    auto suite = KeyValueStore::inMemory();
    standard->setInteger("hotkeyKeyCode", 7);
    standard->setInteger("voiceHotkeyKeyCode", 3); // not in the list
    standard->setString("captureMode", "liveAI");
    standard->setObject("excludedBundleIDs", QStringList { "a", "b" });
    standard->setData("aiDailyCostHistoryData", "{}");
    standard->setString("veskelRealtimeMode", "direct"); // not in the list
    suite->setString("captureMode", "systemAudio");

    // Copies only listed keys that the suite lacks. hotkeyKeyCode arrives, captureMode keeps the
    // suite's systemAudio, and unlisted keys such as voiceHotkeyKeyCode stay behind.
    Settings::migrateLegacyDefaultsIfNeeded(*standard, *suite);
    EXPECT_EQ(suite->object("hotkeyKeyCode"), QVariant(qint64(7)));
    EXPECT_EQ(suite->object("captureMode"), QVariant("systemAudio"));
    // A string list arrives as a QVariantList, and data arrives as a QByteArray.
    EXPECT_EQ(suite->object("excludedBundleIDs"), QVariant(QVariantList { "a", "b" }));
    EXPECT_EQ(suite->object("aiDailyCostHistoryData"), QVariant(QByteArray("{}")));
    EXPECT_FALSE(suite->contains("voiceHotkeyKeyCode"));
    EXPECT_FALSE(suite->contains("veskelRealtimeMode"));
    EXPECT_TRUE(suite->boolean("didMigrateLegacyDefaultsToSharedSuite"));
    EXPECT_TRUE(standard->contains("hotkeyKeyCode")); // never removed from the source

    // With the flag set, a second call copies nothing: neither a new source key nor one removed
    // from the suite comes back.
    standard->setInteger("hotkeyModifiers", 0x40000);
    suite->remove("hotkeyKeyCode");
    Settings::migrateLegacyDefaultsIfNeeded(*standard, *suite);
    EXPECT_FALSE(suite->contains("hotkeyModifiers"));
    EXPECT_FALSE(suite->contains("hotkeyKeyCode"));

    // The flag is set even when there was nothing to copy.
    auto empty = KeyValueStore::inMemory();
    // Even with nothing to copy, the flag is set, and it is the only key written.
    Settings::migrateLegacyDefaultsIfNeeded(*KeyValueStore::inMemory(), *empty);
    EXPECT_EQ(empty->keys(), QStringList { "didMigrateLegacyDefaultsToSharedSuite" });
    // The list holds 59 keys with no duplicates; removeDuplicates returns how many it dropped,
    // which must be 0.
    EXPECT_EQ(Settings::Keys::migratableValues().size(), 59);
    QStringList keys = Settings::Keys::migratableValues();
    EXPECT_EQ(keys.removeDuplicates(), 0);
}

TEST(Settings, ModesAndOnboardingResolution)
{
    using M = Settings::CaptureMode;
    // voiceMemo's raw value is transcribe, and every mode round-trips through
    // captureModeFromRawValue.
    EXPECT_EQ(Settings::rawValue(M::voiceMemo), "transcribe");
    EXPECT_EQ(Settings::rawValue(M::meetingRecording), "systemAudio");
    EXPECT_EQ(Settings::rawValue(M::liveAI), "liveAI");
    for (M m : Settings::allCaptureModes)
        EXPECT_EQ(Settings::captureModeFromRawValue(Settings::rawValue(m)), m);
    // voiceMemo and liveAI stream realtime, while meetingRecording and liveAI capture system
    // audio.
    EXPECT_TRUE(Settings::streamsRealtime(M::voiceMemo) && Settings::streamsRealtime(M::liveAI));
    EXPECT_FALSE(Settings::streamsRealtime(M::meetingRecording));
    EXPECT_TRUE(Settings::capturesSystemAudio(M::meetingRecording) && Settings::capturesSystemAudio(M::liveAI));
    EXPECT_FALSE(Settings::capturesSystemAudio(M::voiceMemo));

    using S = Settings::OnboardingState;
    using L = Settings::LaunchOnboarding;
    // An undetermined state resolves from the data flag: with data it becomes completed with
    // false, without data it becomes pending with true. Pending and completed keep themselves
    // whatever the flag.
    EXPECT_EQ(Settings::resolvedForLaunch(S::undetermined, true), (L { S::completed, false }));
    EXPECT_EQ(Settings::resolvedForLaunch(S::undetermined, false), (L { S::pending, true }));
    for (bool data : { true, false }) {
        EXPECT_EQ(Settings::resolvedForLaunch(S::pending, data), (L { S::pending, true }));
        EXPECT_EQ(Settings::resolvedForLaunch(S::completed, data), (L { S::completed, false }));
    }
}

TEST(Settings, SharedInstanceIsInMemoryInTests)
{
    Settings& s = Settings::shared();
    // Under tests, shared() has an in-memory store, so its defaults have no file path. The token
    // is cleared again so later users of the shared instance start without one.
    EXPECT_TRUE(s.defaults().path().isEmpty());
    s.setVeskelDeviceToken("x");
    EXPECT_TRUE(Settings::shared().isAIEnabled());
    s.setVeskelDeviceToken({});
}

TEST(KeyValueStore, TypedReadConversions)
{
    // integer truncates toward zero and reads a leading number from text (" -3.5e1x" gives -3,
    // though the double is -35.0). boolean is true for nonzero numbers, YES, true or a nonzero
    // leading number. Byte arrays and lists give 0, false and no text, and 1e300 saturates integer
    // at the qint64 maximum.
    const struct {
        QVariant stored;
        qint64 integer;
        double real;
        bool boolean;
        QString text; // "<none>" when the text reader gives none
    } cases[] = {
        { true, 1, 1.0, true, "1" },
        { qint64(42), 42, 42.0, true, "42" },
        { 2.75, 2, 2.75, true, "2.75" },
        { -0.5, 0, -0.5, true, "-0.5" },
        { "12abc", 12, 12.0, true, "12abc" },
        { " -3.5e1x", -3, -35.0, true, " -3.5e1x" },
        { "YES", 0, 0.0, true, "YES" },
        { "true", 0, 0.0, true, "true" },
        { "no", 0, 0.0, false, "no" },
        { "007", 7, 7.0, true, "007" },
        { "0", 0, 0.0, false, "0" },
        { QByteArray("5"), 0, 0.0, false, "<none>" },
        { QVariantList { 1 }, 0, 0.0, false, "<none>" },
        { 1e300, std::numeric_limits<qint64>::max(), 1e300, true, "1e+300" },
    };
    for (const auto& c : cases) {
        auto store = KeyValueStore::inMemory();
        store->setObject("k", c.stored);
        const std::string label = c.stored.toString().toStdString();
        EXPECT_EQ(store->integer("k"), c.integer) << label;
        EXPECT_DOUBLE_EQ(store->doubleValue("k"), c.real) << label;
        EXPECT_EQ(store->boolean("k"), c.boolean) << label;
        EXPECT_EQ(store->string("k").value_or("<none>"), c.text) << label;
    }
    auto store = KeyValueStore::inMemory();
    EXPECT_FALSE(store->contains("k"));
    // A missing key reads as 0 and as no text.
    EXPECT_EQ(store->integer("k"), 0);
    EXPECT_EQ(store->string("k"), std::nullopt);
    // A value of a type the store can't hold is dropped, leaving the key absent.
    store->setObject("k", QVariant::fromValue(QDir())); // not a storable type
    EXPECT_FALSE(store->contains("k"));
}

TEST(KeyValueStore, FileKeepsTypesAndIsPrivate)
{
    QTemporaryDir dir;
    // The sub folder doesn't exist yet, so openFile must create it.
    const QString path = dir.filePath("sub/defaults.json");
    // i is 2^53 + 1, which a double can't hold exactly, so it must stay an integer. d is a whole
    // number that must still read back as a double.
    const QVariantMap values {
        { "b", false },
        { "i", qint64(9007199254740993LL) },
        { "d", 3.0 },
        { "f", 0.1 },
        { "t", "text" },
        { "e", "" },
        { "bytes", QByteArray("\x00\xff{", 3) },
        { "list", QVariantList { 1, "x", QByteArray("y"), 2.0 } },
    };
    {
        // The store closes at the end of this scope, and the stat and reopen below rely on its
        // writes being on disk by then.
        auto store = KeyValueStore::openFile(path);
        ASSERT_TRUE(store);
        for (auto it = values.begin(); it != values.end(); ++it)
            store->setObject(it.key(), it.value());
        store->setInteger("gone", 1);
        store->remove("gone");
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto reopened = KeyValueStore::openFile(path);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->contains("gone"));
    for (auto it = values.begin(); it != values.end(); ++it) {
        QVariant expected = it.value();
        // A stored int comes back as qint64, so the expectation is widened to match.
        if (expected.typeId() == QMetaType::Int)
            expected = qint64(expected.toInt());
        const QVariant got = reopened->object(it.key());
        // Each reopened type equals what encode followed by decode gives for the same value.
        EXPECT_EQ(got.typeId(), KeyValueStore::decode(KeyValueStore::encode(expected)).typeId()) << it.key().toStdString();
        EXPECT_EQ(got, expected) << it.key().toStdString();
    }
    EXPECT_EQ(reopened->object("d").typeId(), QMetaType::Double);
    EXPECT_EQ(reopened->object("i").typeId(), QMetaType::LongLong);

    // Writes happen behind the caller; flush() makes them visible to another reader at once.
    auto live = KeyValueStore::openFile(dir.filePath("live.json"));
    // setInteger returns before the value is on disk; flush makes the last value, 2, visible to a
    // second store opened on the same file.
    live->setInteger("x", 1);
    live->setInteger("x", 2);
    live->flush();
    EXPECT_EQ(KeyValueStore::openFile(dir.filePath("live.json"))->integer("x"), 2);

    // A file that is not a JSON object cannot be opened; it is left as it was.
    QFile broken(dir.filePath("broken.json"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{ not json");
    broken.close();
    // An unparsable file gives nullptr instead of an empty store, and a suite name containing ..
    // is refused as well.
    EXPECT_EQ(KeyValueStore::openFile(broken.fileName()), nullptr);
    EXPECT_EQ(KeyValueStore::openSuite("../escape"), nullptr);
}

TEST(SecretStore, MemoryRoundTripAndNotFound)
{
    MemorySecretStore store;
    EXPECT_EQ(store.string("k"), std::nullopt);
    // Removing a key that isn't there is harmless. set takes the value first and the key second,
    // and the second set replaces the first.
    store.removeValue("k");
    store.set("one", "k");
    store.set("two", "k");
    EXPECT_EQ(store.string("k"), QStringLiteral("two"));
    store.removeValue("k");
    EXPECT_EQ(store.string("k"), std::nullopt);
}

namespace {
// Puts an environment variable back as it was, also when an assertion ends the test early.
struct RestoredVariable {
    // Records at construction whether the variable was set and what it held.
    explicit RestoredVariable(const char* name)
        : name(name)
        , wasSet(qEnvironmentVariableIsSet(name))
        , value(qgetenv(name))
    {
    }
    // A variable that was unset before is unset again, not left set to an empty value.
    ~RestoredVariable() { wasSet ? void(qputenv(name, value)) : void(qunsetenv(name)); }
    const char* name;
    bool wasSet;
    QByteArray value;
};
} // namespace

TEST(Settings, ProcessSettingsChooseTheSuiteAndCopyOnce)
{
    const RestoredVariable configHome("XDG_CONFIG_HOME"), testMarker("XCTestConfigurationFilePath");
    QTemporaryDir dir;
    // Pointing XDG_CONFIG_HOME at a temporary folder keeps standardPath and suitePath inside it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    // Without the test marker, createForProcess takes the suite and the keychain store.
    qunsetenv("XCTestConfigurationFilePath");
    const QString standardPath = KeyValueStore::standardPath();
    const QString suitePath = KeyValueStore::suitePath("com.veskel.settings.dev");
    {
        // Seeds the legacy store, which closes at the end of this scope.
        auto standard = KeyValueStore::openFile(standardPath);
        standard->setInteger("hotkeyKeyCode", 7);
        standard->setInteger("voiceHotkeyKeyCode", 3);
    }

    {
        auto settings = Settings::createForProcess();
        EXPECT_EQ(settings->defaults().path(), suitePath);
        EXPECT_NE(dynamic_cast<KeychainSecretStore*>(&settings->secretStore()), nullptr);
        // hotkeyKeyCode was copied into the suite. voiceHotkeyKeyCode isn't on the copy list, so
        // its default 49 is read.
        EXPECT_EQ(settings->hotkeyKeyCode(), 7);
        EXPECT_EQ(settings->voiceHotkeyKeyCode(), 49);
    }
    auto suite = KeyValueStore::openFile(suitePath);
    EXPECT_TRUE(suite->boolean("didMigrateLegacyDefaultsToSharedSuite"));
    EXPECT_EQ(suite->integer("hotkeyKeyCode"), 7);

    // A suite that cannot be read falls back to the standard store and is left as it was.
    QFile broken(suitePath);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("garbage");
    broken.close();
    // The unreadable suite makes createForProcess fall back to the standard path, and the checks
    // below show the suite file is left untouched.
    EXPECT_EQ(Settings::createForProcess()->defaults().path(), standardPath);
    ASSERT_TRUE(broken.open(QIODevice::ReadOnly));
    EXPECT_EQ(broken.readAll(), "garbage");
    broken.close();

    // The test environment uses the standard store and keeps secrets in memory only.
    qputenv("XCTestConfigurationFilePath", "/tmp/x");
    auto testing = Settings::createForProcess();
    EXPECT_EQ(testing->defaults().path(), standardPath);
    // With the marker set, secrets go to a MemorySecretStore, so the test run never touches the
    // keyring.
    EXPECT_NE(dynamic_cast<MemorySecretStore*>(&testing->secretStore()), nullptr);
    // Cleared here as well, though the guard would restore the original value at the end of the
    // test.
    qunsetenv("XCTestConfigurationFilePath");
}
