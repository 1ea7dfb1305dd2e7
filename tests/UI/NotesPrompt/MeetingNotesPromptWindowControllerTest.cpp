/*
 * Tests the Meeting Notes Prompt window controller against a fake service on the meeting notes
 * route, signed in with a token before each test. A load keeps Save and Reset disabled until it
 * settles, then fills the editor and the DEFAULT or CUSTOMIZED badge, and reports errors in the
 * status line. Saves and resets are PUT requests whose bodies the tests read back. Settling is
 * detected by the status spinner stopping, and the window's close guard asks before an unsaved
 * edit is lost.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/UnsavedEditGuard.h"

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

namespace S = OnboardingStyle;
const QByteArray kRoute = "/v1/notes/prompts/meeting_notes";

// Builds a 200 reply with the given prompt and a fixed default text; passing QJsonValue::Undefined
// leaves is_override out of the body, and delayMs holds the answer back that many milliseconds.
FakeAnswer notePrompt(const QString& prompt, const QJsonValue& isOverride, int delayMs = 0)
{
    QJsonObject body { { "prompt", prompt }, { "default_prompt", "Default notes prompt" } };
    if (!isOverride.isUndefined())
        body.insert("is_override", isOverride);
    FakeAnswer a = FakeAnswer::json(200, body);
    a.delayMs = delayMs;
    return a;
}

class MeetingNotesPromptWindowTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        // Each test starts signed in, so show() loads from the service unless the test signs out
        // first.
        signInAs("tok");
    }
    QString status() const { return w.statusLine().label->text(); }
    QString badge() const { return w.promptStatusBadge()->text(); }
    QString editor() const { return w.promptEditor()->toPlainText(); }
    bool buttonsEnabled() const { return w.saveButton()->isEnabled() && w.resetButton()->isEnabled(); }
    bool buttonsDisabled() const { return !w.saveButton()->isEnabled() && !w.resetButton()->isEnabled(); }
    // The spinner stops once a load or store ends, whether it succeeded or failed, so waiting on
    // this covers both outcomes.
    bool settled() const { return !w.statusLine().spinner->isAnimating(); }
    // The prompt the last store sent carried; a failure, and nothing, when none was sent.
    QJsonValue storedPrompt() const
    {
        const QList<FakeRequest> puts = fake.requests("PUT", kRoute);
        if (puts.isEmpty()) {
            ADD_FAILURE() << "no prompt was sent to the service";
            return {};
        }
        // Only the last PUT is read, so an earlier refused store in the same test does not mask a
        // later one.
        return puts.last().json().value("prompt");
    }

    MeetingNotesPromptWindowController w;
};

} // namespace

TEST_F(MeetingNotesPromptWindowTest, AFailedLoadKeepsBothButtonsDisabledUntilTheNextOpening)
{
    fake.enqueue("GET", kRoute, FakeAnswer::error(500, "Notes service down."));
    w.show();
    // While the load is in flight both buttons are off; after the 500 they stay off until a later
    // show() loads successfully.
    EXPECT_EQ(status(), "Loading the prompt…");
    EXPECT_TRUE(buttonsDisabled());
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(status(), "Notes service down.");
    // Errors are drawn in the style kit's pink.
    EXPECT_EQ(w.statusLine().label->palette().color(QPalette::WindowText), S::pink());
    EXPECT_TRUE(buttonsDisabled());

    // A success reply missing "is_override" is the service's default.
    fake.enqueue("GET", kRoute, notePrompt("Default notes prompt", QJsonValue::Undefined));
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(editor(), "Default notes prompt");
    EXPECT_EQ(badge(), "DEFAULT");
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(buttonsEnabled());

    // Opening signed out says so, keeps the editor and the buttons, and empties the badge.
    signInAs(QString());
    w.show();
    EXPECT_EQ(status(), "Sign in to Brinvo to edit the notes prompt.");
    EXPECT_EQ(badge(), "");
    EXPECT_EQ(editor(), "Default notes prompt");
    EXPECT_TRUE(buttonsEnabled());
    // Two GETs in all: the signed-out opening sends no request.
    EXPECT_EQ(fake.requestCount("GET", kRoute), 2);
}

TEST_F(MeetingNotesPromptWindowTest, OfTwoLoadsAnsweredOutOfOrderTheNewerStays)
{
    // The older reply is delayed 400 ms and the newer one is immediate, so the answers arrive in
    // reverse order; waiting for the first request makes sure the loads are sent in order.
    fake.enqueue("GET", kRoute, notePrompt("Older", true, 400));
    fake.enqueue("GET", kRoute, notePrompt("Newer", false));
    w.show();
    ASSERT_TRUE(fake.waitForRequests(1));
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return editor() == "Newer"; }));
    // Spinning 600 ms lets the delayed older reply arrive; the editor and the DEFAULT badge from
    // the newer reply must survive it.
    TestWait::spin(600);
    EXPECT_EQ(editor(), "Newer");
    EXPECT_EQ(badge(), "DEFAULT");
    EXPECT_TRUE(buttonsEnabled());
}

TEST_F(MeetingNotesPromptWindowTest, SaveTrimsAndResetIsUndoable)
{
    fake.enqueue("GET", kRoute, notePrompt("Custom notes prompt", true));
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return buttonsEnabled(); }));
    EXPECT_EQ(badge(), "CUSTOMIZED");

    // Whitespace-only text is refused, with a hint toward Reset.
    w.promptEditor()->setPlainText(" \n ");
    w.handleSave();
    EXPECT_EQ(status(), "The prompt is empty — use Reset to default instead.");

    // The PUT carries the text trimmed at both ends, and the editor ends up holding it without the
    // blank lines.
    w.promptEditor()->setPlainText("\n\n  Edited prompt \n");
    fake.enqueue("PUT", kRoute, notePrompt("Edited prompt", true));
    w.handleSave();
    EXPECT_EQ(status(), "Saving…");
    EXPECT_TRUE(buttonsDisabled());
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(storedPrompt().toString(), "Edited prompt");
    EXPECT_EQ(status(), "Prompt saved — used for every new recording.");
    EXPECT_EQ(editor(), "Edited prompt");

    // A store that fails leaves the text as typed.
    w.promptEditor()->setPlainText("Typed again");
    fake.enqueue("PUT", kRoute, FakeAnswer::error(502, "Gateway down."));
    w.handleSave();
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(status(), "Gateway down.");
    EXPECT_EQ(editor(), "Typed again");
    EXPECT_TRUE(buttonsEnabled());

    // Reset sends an empty prompt whatever the editor holds; Ctrl+Z brings the customised text back.
    w.promptEditor()->setPlainText("My customised prompt");
    fake.enqueue("PUT", kRoute, notePrompt("Default notes prompt", false));
    w.handleReset();
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(storedPrompt(), QJsonValue(""));
    EXPECT_EQ(status(), "Back to the default prompt.");
    // The badge follows is_override false in the reply.
    EXPECT_EQ(badge(), "DEFAULT");
    EXPECT_EQ(editor(), "Default notes prompt");
    QTest::keyClick(w.promptEditor(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor(), "My customised prompt");
}

TEST_F(MeetingNotesPromptWindowTest, AnEditIsSavedOrDiscardedBeforeTheWindowClosesAndAFailedSaveKeepsIt)
{
    // setDefault answers every GET, so each opening that loads gets the same text.
    fake.setDefault("GET", kRoute, notePrompt("Summarise.", true));
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return buttonsEnabled(); }));
    QWidget* window = w.window();
    const auto question = [&] { return w.closeGuard()->question(); };
    // Clicks one button of the guard's question, first asserting that the question exists and is
    // visible.
    const auto answer = [&](QMessageBox::StandardButton button) {
        ASSERT_TRUE(question() && question()->isVisible());
        question()->button(button)->click();
    };

    // Without an edit, and with the service's text typed again, the window closes at once.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(question());
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return buttonsEnabled() && settled(); }));
    // Only a trailing space differs from the loaded text, and the window still closes, so such a
    // difference does not count as an edit.
    w.promptEditor()->setPlainText("Summarise. ");
    EXPECT_TRUE(window->close());

    w.show();
    ASSERT_TRUE(TestWait::until([&] { return buttonsEnabled() && settled(); }));
    w.promptEditor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.promptEditor(), " Also list risks.");
    // close() returns false while the question is open; Cancel keeps both the window and the edit.
    EXPECT_FALSE(window->close());
    answer(QMessageBox::Cancel);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(editor(), "Summarise. Also list risks.");

    // Shown again while open, it keeps the edit.
    w.show();
    TestWait::spin(100);
    // Still three GETs, one for each opening after a close: showing a window that is already open
    // loads nothing.
    EXPECT_EQ(fake.requestCount("GET", kRoute), 3);
    EXPECT_EQ(editor(), "Summarise. Also list risks.");

    // A save the service refuses keeps the window, the edit and says why.
    fake.enqueue("PUT", kRoute, FakeAnswer::error(502, "Gateway down."));
    EXPECT_FALSE(window->close());
    answer(QMessageBox::Save);
    ASSERT_TRUE(TestWait::until([&] { return settled(); }));
    EXPECT_EQ(status(), "Gateway down.");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(editor(), "Summarise. Also list risks.");

    fake.enqueue("PUT", kRoute, notePrompt("Summarise. Also list risks.", true));
    EXPECT_FALSE(window->close());
    answer(QMessageBox::Save);
    // A store the service accepts closes the window and clears the unsaved state.
    ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
    EXPECT_EQ(storedPrompt().toString(), "Summarise. Also list risks.");
    EXPECT_FALSE(w.hasUnsavedEdit());

    // Discard puts back what the service holds, and the window closes.
    fake.setDefault("GET", kRoute, notePrompt("Summarise. Also list risks.", true));
    w.show();
    ASSERT_TRUE(TestWait::until([&] { return buttonsEnabled() && settled(); }));
    w.promptEditor()->setPlainText("Thrown away");
    EXPECT_FALSE(window->close());
    answer(QMessageBox::Discard);
    EXPECT_FALSE(window->isVisible());
    // Discard restores the text loaded from the service and sends no PUT: the two PUTs are the
    // refused save and the accepted one.
    EXPECT_EQ(editor(), "Summarise. Also list risks.");
    EXPECT_EQ(fake.requestCount("PUT", kRoute), 2);
}
