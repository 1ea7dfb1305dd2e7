#include "../../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "PlatformFakes.h"
#include "../ScreenCheck.h"
#include "../TabRound.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/FocusRingOverlay.h"
#include "UI/Preferences/GeneralPrefsView.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/PreferencesWindowController.h"

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPlainTextEdit>

// The preferences window used from the keyboard alone, with real key presses: every control that
// takes the focus shows the wizard's focus ring, the sidebar switches panes with the arrow keys,
// and a shortcut box starts recording on Space or Return.

namespace {

using Tab = PreferencesWindowController::Tab;
using Binding = KeyRecorderView::Binding;

void press(const char* key)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { "key", "--clearmodifiers", QString::fromLatin1(key) });
}

// Where the ring goes around the control, in its window: the control, or a list's current row.
QRect ringedRect(QWidget* control)
{
    if (auto* list = qobject_cast<QListWidget*>(control))
        return QRect(list->viewport()->mapTo(list->window(), list->visualItemRect(list->currentItem()).topLeft()),
            list->visualItemRect(list->currentItem()).size());
    return ScreenCheck::rectInWindow(control);
}

// Whether the window as drawn shows the ring's colour just outside the control's left edge, at
// mid-height (just inside where the window's edge is there).
bool showsRing(QWidget* control)
{
    const QRect around = ringedRect(control);
    return ScreenCheck::rowShows(control->window()->grab().toImage(), around.center().y(),
        around.left() - FocusRingOverlay::kOutset, around.left() + 2, OnboardingStyle::violetDeep());
}

class PreferencesKeyboardDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        prefs.show(Tab::general);
        ASSERT_TRUE(ScreenCheck::exposed(prefs.window()));
        ASSERT_TRUE(TestWait::until([&] { return prefs.window()->isActiveWindow(); }, 10000));
    }

    // Presses Tab until focused holds; false when it never did within a round of the window.
    static bool tabUntil(const std::function<bool()>& focused)
    {
        for (int i = 0; i < 40 && !focused(); ++i) {
            QWidget* before = QApplication::focusWidget();
            press("Tab");
            TestWait::until([&] { return QApplication::focusWidget() != before; }, 3000);
        }
        return focused();
    }

    FakePermissions permissions;
    PreferencesWindowController prefs;
};

} // namespace

TEST_F(PreferencesKeyboardDesktopTest, EveryControlThatTakesTheFocusShowsTheRing)
{
    for (Tab tab : PreferencesWindowController::allTabs) {
        SCOPED_TRACE(PreferencesWindowController::title(tab).toStdString());
        prefs.show(tab);
        const QList<QWidget*> reached = tabRound(prefs.window(), [&](QWidget* now, int index) {
            QCoreApplication::sendPostedEvents();
            EXPECT_TRUE(showsRing(now)) << now->metaObject()->className();
            ScreenCheck::save(prefs.window()->grab().toImage(),
                QStringLiteral("prefs-keyboard-%1-%2").arg(PreferencesWindowController::title(tab)).arg(index));
        });
        // The sidebar and at least one control of the pane.
        EXPECT_TRUE(reached.contains(prefs.sidebar()));
        EXPECT_GE(reached.size(), 2);
        if (tab == Tab::hotkey)
            for (Binding b : { Binding::voice, Binding::voicePaste, Binding::history })
                EXPECT_TRUE(reached.contains(prefs.hotkeyPane()->recorder(b)));
        // Without the focus, none.
        QApplication::focusWidget()->clearFocus();
        for (QWidget* control : reached)
            EXPECT_FALSE(showsRing(control)) << control->metaObject()->className();
    }
}

TEST_F(PreferencesKeyboardDesktopTest, TabGoesDownTheGeneralPaneAsItStandsOnTheScreen)
{
    prefs.show(Tab::general);
    QWidget* pane = prefs.window()->findChild<GeneralPrefsView*>();
    ASSERT_TRUE(pane);
    // From the sidebar into the pane, then down it: each stop below the one before, none the
    // scrolling area round the controls.
    ASSERT_TRUE(tabUntil([&] { return QApplication::focusWidget() == prefs.sidebar(); }));
    const QList<QWidget*> stops = tabRound(pane);
    ASSERT_GE(stops.size(), 5);
    for (QWidget* stop : stops)
        EXPECT_FALSE(qobject_cast<QAbstractScrollArea*>(stop) && !qobject_cast<QPlainTextEdit*>(stop))
            << "the scrolling area took the focus";
    const auto top = [&](QWidget* w) { return w->mapTo(pane, QPoint(0, 0)).y(); };
    for (int i = 1; i < stops.size(); ++i)
        EXPECT_GT(top(stops[i]), top(stops[i - 1])) << stops[i]->metaObject()->className() << " after "
                                                     << stops[i - 1]->metaObject()->className();
}

TEST_F(PreferencesKeyboardDesktopTest, TheArrowsSwitchPanesAndSpaceOrReturnRecordAShortcut)
{
    ASSERT_TRUE(tabUntil([&] { return prefs.sidebar()->hasFocus(); }));
    press("Down");
    ASSERT_TRUE(TestWait::until([&] { return prefs.currentTab() == Tab::hotkey; }, 5000));
    EXPECT_EQ(prefs.window()->windowTitle(), "Hotkey");

    HotkeyPrefsView* pane = prefs.hotkeyPane();
    KeyRecorderView* voice = pane->recorder(Binding::voice);
    ASSERT_TRUE(tabUntil([&] { return voice->hasFocus(); }));
    press("space");
    ASSERT_TRUE(TestWait::until([&] { return voice->isRecording(); }, 5000)) << "Space did not start recording";
    ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000));
    press("ctrl+alt+k");
    ASSERT_TRUE(TestWait::until([&] { return !voice->isRecording(); }, 5000));
    EXPECT_EQ(KeyRecorderView::storedKeyCode(Binding::voice), 40);
    EXPECT_EQ(KeyRecorderView::storedModifiers(Binding::voice), 0xC0000u);

    // Return starts it too; Escape cancels and leaves the focus where it was.
    KeyRecorderView* paste = pane->recorder(Binding::voicePaste);
    const auto stored = [&] { return std::pair(KeyRecorderView::storedKeyCode(Binding::voicePaste), KeyRecorderView::storedModifiers(Binding::voicePaste)); };
    const auto before = stored();
    press("Tab");
    ASSERT_TRUE(TestWait::until([&] { return paste->hasFocus(); }, 5000));
    press("Return");
    ASSERT_TRUE(TestWait::until([&] { return paste->isRecording(); }, 5000)) << "Return did not start recording";
    ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000));
    press("Escape");
    ASSERT_TRUE(TestWait::until([&] { return !paste->isRecording(); }, 5000));
    EXPECT_TRUE(paste->hasFocus());
    EXPECT_TRUE(prefs.window()->isVisible());
    // Tab during recording ends it and moves on.
    press("Return");
    ASSERT_TRUE(TestWait::until([&] { return paste->isRecording(); }, 5000));
    ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000));
    press("Tab");
    ASSERT_TRUE(TestWait::until([&] { return pane->recorder(Binding::history)->hasFocus(); }, 5000));
    EXPECT_FALSE(paste->isRecording());
    EXPECT_EQ(stored(), before);
}
