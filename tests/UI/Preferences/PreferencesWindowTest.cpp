/*
 * Tests the preferences window and its panes on top of the account service fixture. Window tests
 * click sidebar rows and check the title, the stacked pane and permissions polling together, plus
 * refresh counts on showing and closing and the fixed sizes and split limits. The interview pane
 * is run through a table of sign-in and status inputs. The account pane tests drive a device
 * sign-in against a fake server under a manual clock and validate typed server addresses. They
 * also check that a new address signs out from, or cancels a pending sign-in with, the old server
 * before the new one is ever contacted.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "Services/Veskel/VeskelAccount.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Preferences/AccountPrefsView.h"
#include "UI/Preferences/InterviewPrefsView.h"
#include "UI/Preferences/PermissionsPrefsView.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/PrefsPaneStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>

namespace {

using Tab = PreferencesWindowController::Tab;
using Kind = VeskelAccount::SignInState::Kind;

// Reads the WindowText role, the colour the interview status table compares against.
QColor colorOf(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

class PreferencesWindowTest : public AccountServiceTest {
protected:
    PreferencesWindowController prefs;

    // Clicks the centre of the sidebar row whose index equals the tab's value; visualItemRect is
    // in viewport coordinates, so the click goes to the viewport.
    void click(Tab tab)
    {
        QListWidget* list = prefs.sidebar();
        const QRect row = list->visualItemRect(list->item(int(tab)));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    }
};

} // namespace

// Permissions appears twice so that leaving and re-entering it is shown to restart polling and
// refresh again.
TEST_F(PreferencesWindowTest, TabsSwitchTitlePaneAndPermissionsPolling)
{
    EXPECT_EQ(prefs.window()->windowTitle(), "General");
    EXPECT_EQ(prefs.currentTab(), Tab::general);
    prefs.show();
    // Attached after showing, so only refreshes caused by the clicks below are counted.
    QSignalSpy refreshes(prefs.permissionsPane(), &PermissionsPrefsView::refreshed);

    const struct {
        Tab tab;
        const char* title;
        QWidget* pane;
        bool polling;
    } cases[] = {
        { Tab::hotkey, "Hotkey", reinterpret_cast<QWidget*>(prefs.hotkeyPane()), false },
        { Tab::permissions, "Permissions", reinterpret_cast<QWidget*>(prefs.permissionsPane()), true },
        { Tab::account, "Account", reinterpret_cast<QWidget*>(prefs.accountPane()), false },
        { Tab::permissions, "Permissions", reinterpret_cast<QWidget*>(prefs.permissionsPane()), true },
        { Tab::interview, "Interview", reinterpret_cast<QWidget*>(prefs.interviewPane()), false },
        { Tab::general, "General", reinterpret_cast<QWidget*>(prefs.generalPane()), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Cleared on each case, so the count covers only this click: one refresh on entering
        // Permissions, none elsewhere.
        refreshes.clear();
        click(c.tab);
        EXPECT_EQ(prefs.currentTab(), c.tab);
        EXPECT_EQ(prefs.window()->windowTitle(), c.title);
        EXPECT_EQ(prefs.detail()->currentWidget(), c.pane);
        EXPECT_EQ(prefs.permissionsPane()->isMonitoring(), c.polling);
        EXPECT_EQ(refreshes.count(), c.polling ? 1 : 0);
    }

    // A click below the five rows changes nothing.
    QTest::mouseClick(prefs.sidebar()->viewport(), Qt::LeftButton, {}, QPoint(20, prefs.sidebar()->viewport()->height() - 4));
    // The last case left General selected, so still reading General shows that the click below the
    // rows changed nothing.
    EXPECT_EQ(prefs.currentTab(), Tab::general);
    EXPECT_EQ(prefs.window()->windowTitle(), "General");
}

TEST_F(PreferencesWindowTest, ShowingSelectsRefreshesAndClosingStopsPolling)
{
    QSignalSpy refreshes(prefs.permissionsPane(), &PermissionsPrefsView::refreshed);
    prefs.show(Tab::permissions);
    // Once on selection, once on showing; the programmatic row change does not select again.
    EXPECT_EQ(refreshes.count(), 2);
    EXPECT_TRUE(prefs.permissionsPane()->isMonitoring());
    EXPECT_EQ(prefs.sidebar()->currentRow(), int(Tab::permissions));
    EXPECT_TRUE(prefs.window()->isVisible());

    prefs.window()->close();
    // Closing the window stops polling even though Permissions is still the current tab.
    EXPECT_FALSE(prefs.permissionsPane()->isMonitoring());

    // Reopening with no tab keeps the pane, refreshes it once and leaves polling off.
    refreshes.clear();
    prefs.show();
    EXPECT_EQ(prefs.currentTab(), Tab::permissions);
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_FALSE(prefs.permissionsPane()->isMonitoring());

    // The Interview pane recomputes its line whenever its tab is selected.
    prefs.show(Tab::interview);
    // Before sign-in the pane shows the signed-out line.
    EXPECT_EQ(prefs.interviewPane()->statusLabel()->text(), "Sign in to Brinvo to set up your prompt.");
    signInAs("tok");
    // Switching away and back selects the Interview tab again, which is what makes the pane
    // recompute after the sign-in.
    prefs.show(Tab::general);
    prefs.show(Tab::interview);
    EXPECT_NE(prefs.interviewPane()->statusLabel()->text(), "Sign in to Brinvo to set up your prompt.");
    prefs.window()->close();
}

TEST_F(PreferencesWindowTest, SizesAndSplitLimits)
{
    // Default window size, minimum size and sidebar width limits; neither side of the splitter can
    // collapse.
    EXPECT_EQ(prefs.window()->size(), QSize(760, 540));
    EXPECT_EQ(prefs.window()->minimumSize(), QSize(680, 460));
    EXPECT_EQ(prefs.sidebar()->minimumWidth(), 200);
    EXPECT_EQ(prefs.sidebar()->maximumWidth(), 220);
    EXPECT_EQ(prefs.detail()->minimumWidth(), 460);
    EXPECT_FALSE(prefs.splitter()->isCollapsible(0));
    EXPECT_FALSE(prefs.splitter()->isCollapsible(1));
    EXPECT_EQ(prefs.sidebar()->count(), 5);
    for (Tab tab : PreferencesWindowController::allTabs)
        EXPECT_EQ(prefs.sidebar()->item(int(tab))->text(), PreferencesWindowController::title(tab));
    // Valid raw values are the row indices 0 to 4, so 5 and -1 on either side are rejected.
    EXPECT_FALSE(PreferencesWindowController::tabFromRawValue(5));
    EXPECT_FALSE(PreferencesWindowController::tabFromRawValue(-1));
}

TEST(InterviewPrefsView, StatusTable)
{
    // Used only to obtain the style's secondary text colour.
    const InterviewPrefsView plain;
    const QColor secondary = PrefsPaneStyle::secondaryTextColor(&plain);
    const QColor green(40, 167, 69), red(215, 0, 21);
    const struct {
        bool signedIn;
        QString status;
        QString text;
        QColor color;
    } cases[] = {
        { false, "ready", "Sign in to Brinvo to set up your prompt.", secondary },
        { true, "ready", "✓ Your personal prompt is ready.", green },
        { true, "pending", "Your prompt is being generated…", secondary },
        { true, "failed", "The last generation failed — open the manager to retry.", red },
        { true, "none", "No prompt yet — open the manager to create one.", secondary },
        { true, "Ready", "No prompt yet — open the manager to create one.", secondary },
    };
    bool signedIn = false;
    QString status;
    // The pane reads both callables each time refreshStatus runs, so changing the captured locals
    // and refreshing re-evaluates the line.
    InterviewPrefsView pane(nullptr, [&] { return signedIn; }, [&] { return status; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " / " + c.status.toStdString());
        signedIn = c.signedIn;
        status = c.status;
        pane.refreshStatus();
        EXPECT_EQ(pane.statusLabel()->text(), c.text);
        EXPECT_EQ(colorOf(pane.statusLabel()), c.color);
        // The open button stays enabled in every case, signed in or not.
        EXPECT_TRUE(pane.openButton()->isEnabled());
    }
    // The button opens the prompt manager, signed in or not.
    pane.openButton()->click();
    QWidget* manager = InterviewPromptWindowController::shared().window();
    // The manager window is shared; it is closed so later tests do not find it open.
    EXPECT_TRUE(manager->isVisible());
    manager->close();
}

namespace {

// Points the server address setting at the fake server for each test and clears it afterwards, so
// later tests do not reach this fixture's server.
class AccountPaneTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
    }
    void TearDown() override
    {
        Settings::shared().setVeskelServerURLString(QString());
        AccountServiceTest::TearDown();
    }
    std::unique_ptr<AccountPrefsView> makePane()
    {
        // The opener records each URL and returns true, so tests can check what would be opened
        // without launching anything.
        return std::make_unique<AccountPrefsView>(nullptr, &account, [this](const QUrl& url) {
            opened.append(url);
            return true;
        });
    }
    void confirm(AccountPrefsView& pane, const QString& typed)
    {
        pane.serverField()->setText(typed);
        // Pressing Return is how the field's text is confirmed.
        QTest::keyClick(pane.serverField(), Qt::Key_Return);
    }

    // The account has its own clock, so sign-in polling moves only when a test advances it.
    ManualClock accountClock;
    VeskelAccount account { accountClock, [](const QUrl&) { return true; } };
    QList<QUrl> opened;
};

} // namespace

TEST_F(AccountPaneTest, FollowsTheAccountFromSignedOutToSignedInAndBack)
{
    auto pane = makePane();
    pane->show();
    EXPECT_EQ(pane->statusLabel()->text(), "Not signed in");
    EXPECT_EQ(pane->detailLabel()->text(), "AI features are disabled until you sign in.");
    EXPECT_TRUE(pane->signInButton()->isVisible());
    EXPECT_FALSE(pane->signOutButton()->isVisible());
    EXPECT_FALSE(pane->openConsoleButton()->isVisible());
    EXPECT_EQ(pane->serverField()->text(), fake.rootURL().toString());

    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.url("/device").toString() } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", "tok" } }));
    FakeAnswer me = FakeAnswer::json(200, { { "email", "ada@brinvo.example" } });
    // The profile reply is delayed so the signed-in state without an email can be seen before the
    // email arrives.
    me.delayMs = 300;
    fake.enqueue("GET", "/api/device/me", me);
    pane->signInButton()->click();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == Kind::waitingForApproval; }));
    EXPECT_EQ(pane->statusLabel()->text(), "Waiting for approval…");

    // Advancing three seconds lets the account poll, which the queued answer approves.
    accountClock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == Kind::signedIn; }));
    EXPECT_EQ(pane->statusLabel()->text(), "Signed in");
    EXPECT_EQ(pane->detailLabel()->text(), "Connected to " + fake.rootURL().toString() + ".");
    ASSERT_TRUE(TestWait::until([&] { return pane->statusLabel()->text() == "Signed in as ada@brinvo.example"; }));
    EXPECT_EQ(pane->detailLabel()->text(), "");
    EXPECT_FALSE(pane->signInButton()->isVisible());
    EXPECT_TRUE(pane->signOutButton()->isVisible());
    EXPECT_TRUE(pane->openConsoleButton()->isVisible());
    // The hidden sign-in button keeps its place in the row.
    EXPECT_TRUE(pane->signInButton()->sizePolicy().retainSizeWhenHidden());

    pane->openConsoleButton()->click();
    // The console opens the server's root address through the recording opener.
    EXPECT_EQ(opened, QList<QUrl> { fake.rootURL() });

    // Signed out elsewhere (the tray menu), while an edit is under way.
    pane->serverField()->setText("https://half.typed");
    account.signOut();
    EXPECT_EQ(pane->statusLabel()->text(), "Not signed in");
    // Signing out resets the field to the stored address, dropping the half-typed text.
    EXPECT_EQ(pane->serverField()->text(), fake.rootURL().toString());
    EXPECT_TRUE(pane->signInButton()->isVisible());
}

TEST_F(AccountPaneTest, ServerAddressTable)
{
    auto pane = makePane();
    const QString stored = fake.rootURL().toString();
    const QString def = Settings::Defaults::veskelServerURL();
    const struct {
        QString typed;
        // Whitespace and trailing slashes are trimmed; an empty address, or one of slashes only,
        // stores the default; http is accepted only for local hosts.
        QString stored; // what the settings hold afterwards
        QString shown;
        // A refused address leaves the setting unchanged, keeps the typed text in the field and
        // shows the error label.
        bool refused;
    } cases[] = {
        { " https://brinvo.example.com/ \n", "https://brinvo.example.com", "https://brinvo.example.com", false },
        { "http://localhost:9000//", "http://localhost:9000", "http://localhost:9000", false },
        { "http://127.0.0.2:8080", "http://127.0.0.2:8080", "http://127.0.0.2:8080", false },
        { "http://[::1]:8080/", "http://[::1]:8080", "http://[::1]:8080", false },
        { "", def, def, false },
        { " // ", def, def, false },
        { "http://brinvo.example.com", stored, "http://brinvo.example.com", true },
        { "ftp://brinvo.example.com", stored, "ftp://brinvo.example.com", true },
        { "brinvo.example.com", stored, "brinvo.example.com", true },
        { "https://", stored, "https://", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Reset on each case so refused cases compare against the same stored address.
        Settings::shared().setVeskelServerURLString(stored);
        confirm(*pane, c.typed);
        EXPECT_EQ(Settings::shared().veskelServerURLString(), c.stored);
        EXPECT_EQ(pane->serverField()->text(), c.shown);
        // The pane is never shown, so visibility is checked relative to the pane; the error text
        // is the same in every case and only its visibility changes.
        EXPECT_EQ(pane->serverErrorLabel()->isVisibleTo(pane.get()), c.refused);
        EXPECT_EQ(pane->serverErrorLabel()->text(), "Use an https address (http only for localhost).");
    }

    // Signing in with a refused address starts nothing; an accepted one is stored first.
    pane->serverField()->setText("http://brinvo.example.com");
    pane->signInTapped();
    // A refused address starts no sign-in.
    EXPECT_NE(account.state().kind, Kind::waitingForApproval);
    FakeBrinvoService other;
    pane->serverField()->setText(other.rootURL().toString() + "/");
    pane->signInTapped();
    // The accepted address, trailing slash trimmed, is stored before the start request, which goes
    // to the new server only.
    ASSERT_TRUE(other.waitForRequests(1));
    EXPECT_EQ(other.requests().first().path, QByteArray("/api/device/start"));
    EXPECT_EQ(Settings::shared().veskelServerURLString(), other.rootURL().toString());
    EXPECT_EQ(fake.requestCount("POST", "/api/device/start"), 0);

    // The console opens only web addresses.
    Settings::shared().setVeskelServerURLString("ftp://files.brinvo.example");
    pane->openConsoleTapped();
    // An ftp address is not opened.
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(AccountPaneTest, AnotherAddressWhileSignedInSignsOutFromTheOldServerFirst)
{
    signInAs("tok");
    auto pane = makePane();
    FakeBrinvoService next;
    // The same address (as typed with a slash) keeps the sign-in.
    confirm(*pane, fake.rootURL().toString() + "/");
    EXPECT_TRUE(account.isSignedIn());

    confirm(*pane, next.rootURL().toString());
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_EQ(Settings::shared().veskelServerURLString(), next.rootURL().toString());
    EXPECT_EQ(pane->serverField()->text(), next.rootURL().toString());
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/signout") == 1; }));
    // The sign-out goes to the old server with the old token.
    EXPECT_EQ(fake.requests("POST", "/api/device/signout").first().header("Authorization"), QByteArray("Bearer tok"));
    TestWait::spin(100);
    // The pause gives any stray request to the new server time to arrive.
    EXPECT_TRUE(next.requests().isEmpty());
}

TEST_F(AccountPaneTest, AnotherAddressCancelsAPendingSignIn)
{
    // The address changes while the start request is on its way, or once the code is polled.
    for (const bool approvalPending : { true, false }) {
        SCOPED_TRACE(approvalPending ? "waiting for approval" : "starting");
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        fake.clearRequests();
        auto pane = makePane();
        pane->show();
        FakeAnswer start = FakeAnswer::json(200,
            { { "deviceCode", "pending-code" }, { "verificationUrl", fake.url("/device").toString() } });
        // When not waiting for approval, the start reply is held for 300 ms so the address changes
        // while the request is in flight.
        start.delayMs = approvalPending ? 0 : 300;
        fake.enqueue("POST", "/api/device/start", start);
        fake.setDefault("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "pending" } }));
        pane->signInButton()->click();
        if (approvalPending) {
            ASSERT_TRUE(TestWait::until([&] { return account.state().kind == Kind::waitingForApproval; }));
            accountClock.advance(3);
            // In the approval case one poll has reached the fake server before the address
            // changes.
            ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/poll") == 1; }));
        } else {
            ASSERT_TRUE(fake.waitForRequests(1));
        }

        FakeBrinvoService next;
        confirm(*pane, next.rootURL().toString());
        // The pending sign-in is dropped at once, before any late reply arrives.
        EXPECT_EQ(account.state().kind, Kind::signedOut);
        EXPECT_EQ(pane->statusLabel()->text(), "Not signed in");
        EXPECT_TRUE(pane->signInButton()->isVisible());
        EXPECT_EQ(pane->serverField()->text(), next.rootURL().toString());

        // 500 ms is past the 300 ms delayed start reply, and the three clock advances give a
        // leftover poll timer the chance to fire.
        TestWait::spin(approvalPending ? 50 : 500); // past the delayed start reply
        for (int i = 0; i < 3; ++i)
            accountClock.advance(3);
        TestWait::spin(100);
        // The streamed path is built only when the expectation fails, that is, when a request
        // exists.
        EXPECT_TRUE(next.requests().isEmpty()) << next.requests().first().path.constData();
        // No poll follows the cancel: the count stays at the one poll made before it, or at none.
        EXPECT_EQ(fake.requestCount("POST", "/api/device/poll"), approvalPending ? 1 : 0);
        EXPECT_EQ(account.state().kind, Kind::signedOut);
    }
}
