/*
 * Tests the general preferences pane against the real shared settings, a fake account server and
 * login items written into a temporary folder. Each test builds the pane through makePane, which
 * points its services at fixture state: whether meeting detection is supported, a counter of
 * detector notices, empty onboarding and prompt callbacks, and the fixture's account. The tests
 * work the pane's controls directly and then read Settings::shared(), the disk and the labels, so
 * every control change has to be written through at once.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "Services/Veskel/VeskelAccount.h"
#include "UI/Preferences/GeneralPrefsView.h"
#include "Utilities/KeyValueStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>

namespace {

// Builds on the account-service fixture, whose clock, fake server and signInAs the tests use, and
// holds the state the pane's services read or bump.
class GeneralPrefsViewTest : public AccountServiceTest {
protected:
    // Root for the autostart folders; a plain file created inside it stands for a folder that
    // cannot be made.
    QTemporaryDir dir;
    VeskelAccount account { clock };
    // Read by meetingDetectionSupported; tests set it to false to make the sound server disappear
    // before the next show.
    std::atomic<bool> supported { true }; // asked off the GUI thread
    // Bumped by meetingSettingsDidChange, so it counts how many times the pane told the detector
    // its settings changed.
    int detectorNotices = 0;

    // The pane and the test's own checks build their login items here, with the same program path
    // and id, so both look at the same entry file.
    LoginItem loginItem(const QString& folder) const
    {
        return LoginItem(folder, QStringLiteral("/usr/bin/brinvo"), QStringLiteral("com.Veskel.Veskel.test"));
    }
    QString autostart() const { return dir.path() + QStringLiteral("/autostart"); }

    std::unique_ptr<GeneralPrefsView> makePane(const QString& folder)
    {
        GeneralPrefsView::Services services { loginItem(folder) };
        services.meetingDetectionSupported = [this] { return supported.load(); };
        services.meetingSettingsDidChange = [this] { ++detectorNotices; };
        services.showOnboarding = [] { };
        services.showNotesPrompt = [] { };
        services.account = &account;
        auto pane = std::make_unique<GeneralPrefsView>(std::move(services));
        // Meeting support is answered off the GUI thread, so this waits for the answer before any
        // test reads the meeting box.
        EXPECT_TRUE(TestWait::until([&] { return pane->meetingSupportKnown(); }));
        return pane;
    }
};

} // namespace

TEST_F(GeneralPrefsViewTest, LaunchAtLoginFollowsTheEntryAndARefusalRevertsTheBox)
{
    auto pane = makePane(autostart());
    QCheckBox* box = pane->launchAtLoginCheckbox();
    EXPECT_FALSE(box->isChecked());

    // The entry written after the pane was built (the first launch's enrolment) shows at the next show.
    loginItem(autostart()).registerItem();
    pane->show();
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(QFile::exists(loginItem(autostart()).filePath()));
    EXPECT_FALSE(Settings::shared().launchAtLogin());
    box->click();
    EXPECT_TRUE(loginItem(autostart()).isEnabled());
    EXPECT_TRUE(Settings::shared().launchAtLogin());

    // An autostart folder that cannot be made: the box goes back and the setting stays.
    QFile blocker(dir.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Cleared first, so the refused click has to leave the setting false rather than merely
    // unchanged.
    Settings::shared().setLaunchAtLogin(false);
    auto refusing = makePane(blocker.fileName() + QStringLiteral("/autostart"));
    refusing->launchAtLoginCheckbox()->click();
    EXPECT_FALSE(refusing->launchAtLoginCheckbox()->isChecked());
    EXPECT_FALSE(Settings::shared().launchAtLogin());
}

// The button is for admins; the line above it says what the user can do: sign in when signed out,
// ask an admin when signed in without the right.
TEST_F(GeneralPrefsViewTest, NotesPromptButtonFollowsTheAdminFlag)
{
    auto pane = makePane(autostart());
    const auto says = [&](const char* start) { return pane->notesPromptDesc()->text().startsWith(QString::fromUtf8(start)); };
    const char* signIn = "Sign in to Brinvo on the Account tab to edit the meeting-notes prompt";
    EXPECT_FALSE(pane->notesPromptButton()->isEnabled());
    EXPECT_TRUE(says(signIn)) << pane->notesPromptDesc()->text().toStdString();

    // Signed in, but no account info yet; the fake answers the next /api/device/me with a
    // non-admin.
    signInAs(QStringLiteral("tok"));
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "bo@example.com" }, { "isAdmin", false } }));
    account.refreshAccountInfo();
    ASSERT_TRUE(TestWait::until([&] { return account.accountInfo().has_value(); }));
    EXPECT_FALSE(pane->notesPromptButton()->isEnabled());
    EXPECT_TRUE(says("The meeting-notes prompt is managed by your Brinvo admin")) << pane->notesPromptDesc()->text().toStdString();
    EXPECT_TRUE(pane->notesPromptDesc()->text().contains(QStringLiteral("requires an admin account")));

    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ann@example.com" }, { "isAdmin", true } }));
    account.refreshAccountInfo();
    // The button enables only once the admin answer has arrived, hence the wait rather than a
    // direct check.
    ASSERT_TRUE(TestWait::until([&] { return pane->notesPromptButton()->isEnabled(); }));
    EXPECT_TRUE(says("Edit the prompt that turns finished"));
    // Sign-out updates the button and the line at once; no wait is needed.
    account.signOut();
    EXPECT_FALSE(pane->notesPromptButton()->isEnabled());
    EXPECT_TRUE(says(signIn)) << pane->notesPromptDesc()->text().toStdString();
}

TEST_F(GeneralPrefsViewTest, SettingsAreWrittenAsTheControlsChange)
{
    auto pane = makePane(autostart());
    EXPECT_EQ(pane->pasteModePopup()->currentText(), QStringLiteral("Plain text"));
    EXPECT_TRUE(pane->rewritePromptField()->toPlainText().isEmpty());

    // Stored exactly as typed, with leading and trailing spaces kept.
    pane->rewritePromptField()->setPlainText(QStringLiteral("  keep it short "));
    EXPECT_EQ(Settings::shared().voiceMemoRewriteInstructions(), QStringLiteral("  keep it short "));
    // Text that is only whitespace removes the key from the defaults instead of storing an empty
    // value.
    pane->rewritePromptField()->setPlainText(QStringLiteral("  \n\t "));
    EXPECT_FALSE(Settings::shared().defaults().contains(QStringLiteral("voiceMemoRewriteInstructions")));

    pane->pasteModePopup()->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so it is
    // emitted by hand to stand for one.
    Q_EMIT pane->pasteModePopup()->activated(1);
    EXPECT_EQ(Settings::shared().defaultPasteMode(), PasteMode::rich);
}

TEST_F(GeneralPrefsViewTest, MeetingDetectionBoxTellsTheDetectorAndNeedsASoundServer)
{
    auto pane = makePane(autostart());
    QCheckBox* box = pane->meetingDetectionCheckbox();
    ASSERT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(Settings::shared().meetingDetectionEnabled());
    EXPECT_EQ(detectorNotices, 1);
    box->click();
    EXPECT_TRUE(Settings::shared().meetingDetectionEnabled());
    EXPECT_EQ(detectorNotices, 2);

    // Read again at each show: the sound server went away.
    supported = false;
    pane->show();
    ASSERT_TRUE(TestWait::until([&] { return pane->meetingSupportKnown(); }));
    EXPECT_FALSE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(pane->meetingDetectionDesc()->text(), GeneralPrefsView::meetingDetectionUnsupportedText);
}
