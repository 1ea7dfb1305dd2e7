/*
 * Reads the window manager's view of each regular window through X properties: that show brings a
 * minimised window back normal, active and on top, and that each window's Motif hints drop
 * minimise and keep maximise only for a resizable window. The controllers are fixture members, and
 * windows() pairs each with a show call, a window accessor and whether it is resizable. Both tests
 * take the windows one at a time, waiting on the window manager between steps, since its answers
 * come asynchronously.
 */
#include "../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "ScreenCheck.h"

#include "Platform/X11/X11Connection.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/PreferencesWindowController.h"

#include <QJsonObject>
#include <QProcess>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <functional>

// The program's regular windows as the window manager has them: what it offers in the title bar,
// and how "show" brings back a window the user minimised.

namespace {

// ICCCM WM_STATE values: 3 is Iconic, 1 is Normal.
constexpr quint32 kIconicState = 3;
constexpr quint32 kNormalState = 1;

// Returns 0 when the window has no WM_STATE, the same value ICCCM gives the Withdrawn state.
quint32 wmState(quint32 window)
{
    const auto values = DesktopProbe::cardinals(window, "WM_STATE", X11Connection::atom("WM_STATE"));
    return values.empty() ? 0 : values.front();
}

// Reads the property as a list of atoms and looks for the interned atom named.
bool hasAtom(quint32 window, const char* property, const char* atom)
{
    const auto atoms = DesktopProbe::cardinals(window, property, XCB_ATOM_ATOM);
    return std::find(atoms.begin(), atoms.end(), X11Connection::atom(atom)) != atoms.end();
}

// The root's _NET_ACTIVE_WINDOW, or 0 while none is set.
quint32 activeWindow()
{
    return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0);
}

// The top of the window manager's stacking order.
bool onTop(quint32 window)
{
    // EWMH orders this list bottom to top, so its last entry is the topmost client.
    const auto stacking = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    return !stacking.empty() && stacking.back() == window;
}

struct Presented {
    const char* name;
    std::function<void()> show;
    std::function<QWidget*()> window;
    // Whether maximise is expected in both the Motif functions and decorations.
    bool resizable;
};

class WindowPresentationDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
            FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
        players.install();
    }

    std::vector<Presented> windows()
    {
        // Each lambda captures this; the list is used only while the fixture's controllers exist.
        return {
            { "wizard", [this] { wizard.show(); }, [this] { return wizard.window(); }, false },
            { "interview prompt", [this] { interview.show(); }, [this] { return interview.window(); }, false },
            { "notes prompt", [this] { notes.show(); }, [this] { return notes.window(); }, false },
            { "preferences", [this] { prefs.show(std::nullopt); }, [this] { return prefs.window(); }, true },
        };
    }

    FakePermissions permissions;
    FakeDemoPlayers players;
    OnboardingWindowController wizard { clock };
    InterviewPromptWindowController interview { clock, [] {} };
    MeetingNotesPromptWindowController notes;
    PreferencesWindowController prefs;
};

} // namespace

TEST_F(WindowPresentationDesktopTest, ShowBringsAMinimisedWindowBackRaisedAndActive)
{
    for (const Presented& w : windows()) {
        SCOPED_TRACE(w.name);
        w.show();
        QWidget* window = w.window();
        ASSERT_TRUE(ScreenCheck::exposed(window));
        const quint32 id = quint32(window->winId());
        // Both normal and active before minimising, so the later checks measure what show
        // restores.
        ASSERT_TRUE(TestWait::until([&] { return wmState(id) == kNormalState && activeWindow() == id; }, 10000));

        // The user minimises it through the window manager.
        DesktopProbe::run(QStringLiteral("xdotool"), { "windowminimize", "--sync", QString::number(id) });
        // First the window manager's state changes; the widget's own minimised flag is awaited
        // next.
        ASSERT_TRUE(TestWait::until([&] { return wmState(id) == kIconicState; }, 10000));
        // As by the time anyone reaches for the tray: the program has heard of it.
        ASSERT_TRUE(TestWait::until([&] { return window->isMinimized(); }, 10000));

        w.show();
        EXPECT_TRUE(TestWait::until([&] { return wmState(id) == kNormalState; }, 10000)) << wmState(id);
        EXPECT_TRUE(TestWait::until([&] { return activeWindow() == id; }, 10000)) << activeWindow() << " not " << id;
        EXPECT_TRUE(TestWait::until([&] { return onTop(id); }, 10000));
        // EWMH marks a minimised window with _NET_WM_STATE_HIDDEN; a restored one must have lost
        // it.
        EXPECT_FALSE(hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"));
        EXPECT_TRUE(window->isVisible() && !window->isMinimized());
        window->close();
        // Waits for the window to leave Normal, so the next window's checks do not see this one.
        ASSERT_TRUE(TestWait::until([&] { return wmState(id) != kNormalState; }, 10000));
    }
}

TEST_F(WindowPresentationDesktopTest, EveryWindowAsksForNoMinimise)
{
    for (const Presented& w : windows()) {
        SCOPED_TRACE(w.name);
        w.show();
        QWidget* window = w.window();
        ASSERT_TRUE(ScreenCheck::exposed(window));
        const quint32 id = quint32(window->winId());
        // Waits until the window manager has published the allowed actions, which shows it has
        // taken the window on.
        ASSERT_TRUE(TestWait::until([&] { return hasAtom(id, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_CLOSE"); }, 10000));
        // The Motif hints ask for no minimise function and no minimise button.
        const auto motif = DesktopProbe::cardinals(id, "_MOTIF_WM_HINTS", X11Connection::atom("_MOTIF_WM_HINTS"));
        // Flags, functions and decorations are the first three values.
        ASSERT_GE(motif.size(), 3u);
        // Motif values: flag bits 1 and 2 make the functions and decorations fields valid;
        // function 1 and decoration 1 mean all.
        constexpr quint32 functionsFlag = 1, decorationsFlag = 2, minimizeFunction = 8, maximizeFunction = 16,
                          minimizeButton = 32, maximizeButton = 64, allFunctions = 1;
        EXPECT_TRUE(motif[0] & functionsFlag);
        EXPECT_TRUE(motif[0] & decorationsFlag);
        // With the all bit clear, the functions field lists what is allowed rather than what is
        // removed.
        EXPECT_FALSE(motif[1] & allFunctions);
        EXPECT_FALSE(motif[1] & minimizeFunction);
        EXPECT_FALSE(motif[2] & minimizeButton);
        EXPECT_EQ(bool(motif[1] & maximizeFunction), w.resizable);
        EXPECT_EQ(bool(motif[2] & maximizeButton), w.resizable);
        // A fixed window is not offered maximise either. (openbox keeps its minimise button
        // whatever the hints ask: it lets no Motif hint remove a button.)
        if (!w.resizable)
            EXPECT_FALSE(hasAtom(id, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MAXIMIZE_VERT"));
        // Closed without waiting, unlike the minimise test.
        window->close();
    }
}

