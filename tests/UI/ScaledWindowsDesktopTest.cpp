#include "../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "ScreenCheck.h"

#include "Platform/X11Connection.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/PreferencesWindowController.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <xcb/xcb.h>

#include <functional>

// The windows at twice the size on the 1440x900 test screen: each opens with its title bar and
// frame inside the screen, and what does not fit scrolls.

namespace {

// Before the application object: the whole process draws at twice the size.
const bool scaled = [] {
    qputenv("QT_SCALE_FACTOR", "2");
    return true;
}();

// The window with the window manager's frame, in device pixels as the X server has it.
QRect framedOnScreen(quint32 window)
{
    const QRect client = DesktopProbe::frame(window);
    const auto extents = DesktopProbe::cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    if (client.isNull() || extents.size() != 4)
        return {};
    return client.adjusted(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
}

QRect screenArea()
{
    const auto area = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    return area.size() >= 4 ? QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) : QRect();
}

class ScaledWindowsDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        ASSERT_TRUE(scaled);
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
            FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
        players.install();
    }

    FakePermissions permissions;
    FakeDemoPlayers players;
};

} // namespace

TEST_F(ScaledWindowsDesktopTest, EveryWindowOpensInsideTheScreenAndScrollsWhatDoesNotFit)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    OnboardingWindowController wizard(clock);
    InterviewPromptWindowController interview(clock, [] {});
    MeetingNotesPromptWindowController notes;
    PreferencesWindowController prefs;
    struct Case {
        const char* name;
        std::function<void()> show;
        QWidget* window;
        QSize design;
    } cases[] = {
        { "wizard", [&] { wizard.show(); }, wizard.window(), { 880, 660 } },
        { "interview prompt", [&] { interview.show(); }, interview.window(), { 940, 680 } },
        { "notes prompt", [&] { notes.show(); }, notes.window(), { 760, 600 } },
        { "preferences", [&] { prefs.show(std::nullopt); }, prefs.window(), { 680, 460 } },
    };
    const QRect area = screenArea();
    ASSERT_EQ(area, QRect(0, 0, 1440, 900));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice opened: the first time before the window manager has framed any window of this one.
        for (int opening = 0; opening < 2; ++opening) {
            c.show();
            ASSERT_TRUE(ScreenCheck::exposed(c.window));
            const quint32 id = quint32(c.window->winId());
            // The frame, title bar included, inside the screen once the window manager placed it.
            EXPECT_TRUE(TestWait::until([&] {
                const QRect framed = framedOnScreen(id);
                return !framed.isNull() && area.contains(framed);
            }, 10000)) << framedOnScreen(id).x() << "," << framedOnScreen(id).y() << " " << framedOnScreen(id).width()
                       << "x" << framedOnScreen(id).height();
            // Its content keeps the design size and scrolls: every part of it can be reached.
            auto* scroll = c.window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
            ASSERT_TRUE(scroll);
            EXPECT_GE(scroll->widget()->width(), c.design.width());
            EXPECT_GE(scroll->widget()->height(), c.design.height());
            EXPECT_GE(scroll->viewport()->width() + scroll->horizontalScrollBar()->maximum(), c.design.width());
            EXPECT_GE(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(), c.design.height());
            // The whole screen, the window manager's frame included.
            ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QStringLiteral("scaled-%1-%2").arg(QString::fromUtf8(c.name)).arg(opening));
            c.window->close();
            ASSERT_TRUE(TestWait::until([&] { return !c.window->isVisible(); }));
        }
    }

    // The wizard's Continue is reachable: scrolled to, it shows inside the window.
    wizard.show();
    ASSERT_TRUE(ScreenCheck::exposed(wizard.window()));
    auto* scroll = wizard.window()->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    scroll->ensureWidgetVisible(wizard.continueButton(), 0, 0);
    const QRect shown(wizard.continueButton()->mapTo(wizard.window(), QPoint(0, 0)), wizard.continueButton()->size());
    EXPECT_TRUE(wizard.window()->rect().contains(shown));
    wizard.window()->close();
}
