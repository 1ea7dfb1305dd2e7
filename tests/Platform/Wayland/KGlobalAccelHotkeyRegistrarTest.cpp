#include "FakeShortcutService.h"
#include "ManualClock.h"
#include "TestWait.h"

#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"

#include <gtest/gtest.h>

namespace {
constexpr quint32 kSpace = 49;
constexpr quint32 kV = 9;
const QString kComponent = QStringLiteral("com.example.Brinvo");

struct Fixture {
    Fixture() { Clock::setShared(&clock); }
    ~Fixture() { Clock::setShared(nullptr); }
    ManualClock clock;
    FakeShortcutService service;
    KGlobalAccelHotkeyRegistrar registrar { kComponent, QStringLiteral("Brinvo"), service.bus(),
        [](quint32 code) -> quint32 { return code == kSpace ? 0x20 : code == kV ? 'v' : 0; } };
};

enum class Step { press, release, registerAgain };
struct Event {
    Step step;
    double secondsBefore = 0; // the time since the event before
};
} // namespace

// Presses and releases as the desktop sends them, in orders that show how the down state is kept:
// a held key's repeats act once; a shortcut registered again while its keys are held acts only on
// a new press, not on the next repeat; a release the desktop drops does not keep the shortcut down
// for good.
TEST(KGlobalAccelHotkeyRegistrar, EachNewPressActsOnceWhateverTheOrderOfRegistrationsAndReleases)
{
    struct Case {
        const char* name;
        std::vector<Event> events;
        int presses;
    };
    const Case cases[] = {
        { "held, repeating, released, pressed again",
            { { Step::press }, { Step::press, 0.6 }, { Step::press, 0.03 }, { Step::release, 0.03 }, { Step::press, 0.3 } }, 2 },
        { "registered again while held, then its repeats",
            { { Step::press }, { Step::registerAgain, 0.05 }, { Step::press, 0.55 }, { Step::press, 0.03 },
                { Step::release, 0.03 }, { Step::press, 0.3 } },
            2 },
        { "the release dropped, then a press later",
            { { Step::press }, { Step::press, 0.6 }, { Step::press, 5 }, { Step::press, 0.03 }, { Step::press, 3 } }, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.service.isRunning()) << "no private bus";
        int voice = 0, history = 0;
        HotkeyRegistrationPtr voiceKey;
        const auto registerVoice = [&] {
            voiceKey.reset();
            voiceKey = f.registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .option = true, .control = true });
            ASSERT_TRUE(voiceKey);
            voiceKey->setKeyDownHandler([&] { ++voice; });
        };
        registerVoice();
        auto historyKey = f.registrar.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, { .command = true, .shift = true });
        ASSERT_TRUE(historyKey);
        historyKey->setKeyDownHandler([&] { ++history; });
        // A press of another shortcut after each event: once it acted, so was the event before it taken.
        int sentinels = 0;
        for (const Event& event : c.events) {
            f.clock.advance(event.secondsBefore);
            switch (event.step) {
            case Step::press: f.service.press(kComponent, QStringLiteral("voice")); break;
            case Step::release: f.service.release(kComponent, QStringLiteral("voice")); break;
            case Step::registerAgain: registerVoice(); break;
            }
            f.service.press(kComponent, QStringLiteral("history"));
            f.service.release(kComponent, QStringLiteral("history"));
            ++sentinels;
            ASSERT_TRUE(TestWait::until([&] { return history == sentinels; }, 30000));
        }
        EXPECT_EQ(voice, c.presses);
    }
}

// A key the desktop runs the shortcut's command for delivers the press by the shortcut's name.
TEST(KGlobalAccelHotkeyRegistrar, APressDeliveredByNameActs)
{
    Fixture f;
    ASSERT_TRUE(f.service.isRunning()) << "no private bus";
    int voice = 0;
    auto voiceKey = f.registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .control = true });
    ASSERT_TRUE(voiceKey);
    voiceKey->setKeyDownHandler([&] { ++voice; });
    EXPECT_EQ(f.service.activeActions(kComponent), QStringList { "voice" });
    EXPECT_TRUE(f.registrar.deliverPress(QStringLiteral("voice")));
    EXPECT_TRUE(f.registrar.deliverPress(QStringLiteral("voice")));
    EXPECT_FALSE(f.registrar.deliverPress(QStringLiteral("history")));
    EXPECT_EQ(voice, 2);
}
