#include "../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "PlatformFakes.h"
#include "ScreenCheck.h"
#include "TempClipStore.h"
#include "TranscriptEntry.h"

#include "Platform/X11/X11Connection.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/FocusRingOverlay.h"
#include "UI/Preferences/AccountPrefsView.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/SearchPanel/SearchPanelController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>

#include <functional>
#include <vector>

// The history panel, the AI window and the Account pane used from the keyboard, with real key
// presses: Tab reaches every control, each showing a focus ring on the screen, and Sign Out hands
// the focus to Sign In.

namespace {

void press(const QString& keys)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys });
}

void type(const QString& text)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text });
}

quint32 activeWindow()
{
    return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0);
}

// The window as the X server has it on the screen.
QImage onScreen(QWidget* window)
{
    return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The window once its drawing has settled: unlike `before` (when given) and alike in two
// pictures in a row. A null image when it never did within the bound.
QImage settledPicture(QWidget* window, const QImage& before = {}, int timeoutMs = 10000)
{
    QImage last;
    QImage settled;
    TestWait::until([&] {
        const QImage now = onScreen(window);
        if (!before.isNull() && now == before) {
            last = QImage();
            return false;
        }
        if (now == last) {
            settled = now;
            return true;
        }
        last = now;
        return false;
    }, timeoutMs);
    return settled;
}

// The share of the pixels in the band just outside the control, as wide as the ring lies off it,
// that differ between two pictures of its window.
double bandChange(const QImage& one, const QImage& other, QWidget* control)
{
    const QRect inner = ScreenCheck::rectInWindow(control);
    const int k = FocusRingOverlay::kOutset;
    const QRect outer = inner.adjusted(-k, -k, k, k) & one.rect() & other.rect();
    int changed = 0;
    int total = 0;
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (inner.contains(x, y))
                continue;
            const QColor a = one.pixelColor(x, y), b = other.pixelColor(x, y);
            ++total;
            changed += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60;
        }
    return total ? double(changed) / total : 0;
}

// A ring around the control covers much of that band; anything else near it little.
constexpr double kRingShare = 0.3;

struct Control {
    const char* name;
    QWidget* widget;
};

// Presses Tab `presses` times, keeping the window as shown after each press that changed it;
// then reports, case by case, whether some press showed a ring around the control that the
// picture before the first press did not.
void expectTabRingsEach(QWidget* window, const std::vector<Control>& controls, int presses, const QString& shots)
{
    const QImage before = settledPicture(window);
    ASSERT_FALSE(before.isNull()) << "the window never settled";
    ScreenCheck::save(before, shots + QStringLiteral("-0"));
    std::vector<QImage> pictures;
    QImage last = before;
    for (int i = 0; i < presses; ++i) {
        press(QStringLiteral("Tab"));
        const QImage now = settledPicture(window, last);
        if (now.isNull())
            continue; // Tab changed nothing on the screen
        pictures.push_back(now);
        ScreenCheck::save(now, shots + QStringLiteral("-%1").arg(i + 1));
        last = now;
    }
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(bandChange(before, before, c.widget), kRingShare);
        double best = 0;
        for (const QImage& picture : pictures)
            best = std::max(best, bandChange(picture, before, c.widget));
        EXPECT_GT(best, kRingShare) << "no Tab showed a ring around the " << c.name << " (best " << best << " of the band changed, "
                                    << pictures.size() << " of " << presses << " presses changed the window)";
    }
}

QPushButton* buttonNamed(QWidget* window, const QString& name)
{
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->accessibleName() == name)
            return button;
    return nullptr;
}

class KeyboardFocusDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        // A text cursor that does not blink: the pictures change only with the focus.
        QApplication::setCursorFlashTime(0);
    }

    FakePermissions permissions;
};

} // namespace

TEST_F(KeyboardFocusDesktopTest, TabReachesEveryControlOfTheHistoryPanelWithARing)
{
    TempClipStore disk(Clock::system());
    for (int i = 0; i < 3; ++i)
        disk.store.insert(transcriptEntry(QStringLiteral("note number %1 about the garden").arg(i), Clock::system().now() - 100 + i));
    SearchPanelController panel(Clock::system());
    panel.setClipStore(&disk.store);
    panel.setup();
    panel.toggle();
    QWidget* window = panel.window();
    ASSERT_TRUE(TestWait::until([&] { return activeWindow() == quint32(window->winId()) && window->isActiveWindow(); }, 10000))
        << "the panel never took the focus";
    ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 3; }, 10000));
    // Typing shows the clear button beside the microphone.
    type(QStringLiteral("garden"));
    ASSERT_TRUE(TestWait::until([&] { return panel.currentQuery() == QLatin1String("garden"); }, 10000)) << panel.currentQuery().toStdString();
    QPushButton* mic = buttonNamed(window, QStringLiteral("Voice transcription"));
    QPushButton* clear = buttonNamed(window, QStringLiteral("Clear"));
    QPushButton* close = buttonNamed(window, QStringLiteral("Close"));
    ASSERT_TRUE(mic && clear && close);
    ASSERT_TRUE(TestWait::until([&] { return clear->isVisible(); }, 10000));

    // The field, the microphone, clear and close, and round to the field again.
    expectTabRingsEach(window, { { "microphone button", mic }, { "clear button", clear }, { "close button", close } }, 4,
        QStringLiteral("keyboard-history"));
    // Back in the field, its text selected as Tab leaves a field: typing replaces it.
    type(QStringLiteral("fence"));
    EXPECT_TRUE(TestWait::until([&] { return panel.currentQuery() == QLatin1String("fence"); }, 10000))
        << panel.currentQuery().toStdString();
    // Space presses the button the ring is on: Close hides the panel.
    for (int i = 0; i < 3; ++i)
        press(QStringLiteral("Tab"));
    press(QStringLiteral("space"));
    EXPECT_TRUE(TestWait::until([&] { return !window->isVisible(); }, 10000)) << "Space on Close left the panel open";
}

TEST_F(KeyboardFocusDesktopTest, TabReachesEveryControlOfTheAIWindowWithARing)
{
    AIAssistWindowController::Dependencies deps;
    deps.markdownEngine = MarkdownWebView::Engine::none;
    deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
    deps.interviewPrompt = [] { return std::optional<QString>(); };
    AIAssistWindowController assist(deps);
    assist.ensureWindow();
    assist.showAndFocus();
    AIAssistWindow* window = assist.window();
    // It comes up without the keyboard: the user clicks into it.
    ASSERT_TRUE(ScreenCheck::exposed(window));
    const QRect frame = DesktopProbe::frame(quint32(window->winId()));
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(frame.center().x()),
        QString::number(frame.center().y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return activeWindow() == quint32(window->winId()) && window->isActiveWindow(); }, 10000))
        << "the click did not give the AI window the focus";
    // Round the switch, Copy and Close, and on to the switch again.
    expectTabRingsEach(window,
        { { "Answer/History switch", window->tabs() }, { "Copy button", window->copyButton() }, { "Close button", window->closeButton() } },
        4, QStringLiteral("keyboard-ai"));
    assist.releaseWindow();
}

TEST_F(KeyboardFocusDesktopTest, SigningOutHandsTheFocusToSignIn)
{
    signInAs(QStringLiteral("tok"));
    PreferencesWindowController prefs;
    prefs.show(PreferencesWindowController::Tab::account);
    QWidget* window = prefs.window();
    ASSERT_TRUE(TestWait::until([&] { return activeWindow() == quint32(window->winId()) && window->isActiveWindow(); }, 10000));
    AccountPrefsView* pane = prefs.accountPane();
    ASSERT_TRUE(pane->signOutButton()->isVisible());
    for (int i = 0; i < 20 && !pane->signOutButton()->hasFocus(); ++i) {
        QWidget* before = QApplication::focusWidget();
        press(QStringLiteral("Tab"));
        TestWait::until([&] { return QApplication::focusWidget() != before; }, 3000);
    }
    ASSERT_TRUE(pane->signOutButton()->hasFocus()) << "Tab never reached Sign Out";
    const QImage signedIn = settledPicture(window);
    ASSERT_FALSE(signedIn.isNull());
    const QString server = Settings::shared().veskelServerURLString();

    press(QStringLiteral("space"));
    ASSERT_TRUE(TestWait::until([&] { return !VeskelAccount::shared().isSignedIn(); }, 10000)) << "Space did not sign out";
    const QImage signedOut = settledPicture(window, signedIn);
    ASSERT_FALSE(signedOut.isNull());
    ScreenCheck::save(signedOut, QStringLiteral("keyboard-signed-out"));
    ASSERT_TRUE(pane->signInButton()->isVisible());
    EXPECT_GT(bandChange(signedOut, signedIn, pane->signInButton()), kRingShare) << "no ring around Sign In";
    EXPECT_LT(bandChange(signedOut, signedIn, pane->serverField()), kRingShare) << "a ring around the server address";

    // The next keys do not edit the server address: its field looks as it did. Shift+Tab, seen
    // to move the ring, tells that the keys before it were handled.
    const QRect field = ScreenCheck::rectInWindow(pane->serverField());
    type(QStringLiteral("xyz"));
    press(QStringLiteral("shift+Tab"));
    const QImage typed = settledPicture(window, signedOut);
    ASSERT_FALSE(typed.isNull()) << "Shift+Tab changed nothing on the screen";
    EXPECT_EQ(typed.copy(field), signedOut.copy(field)) << "the server address field changed";
    EXPECT_EQ(Settings::shared().veskelServerURLString(), server);
    EXPECT_EQ(pane->serverField()->text(), server);
}
