#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "TestWait.h"

#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

// The real program's Meeting Notes Prompt window, opened from the tray as an admin does, with an
// edit typed into it: Escape or the title bar's close button ask before it closes, a save the
// service refuses keeps the window and the edit, and a save it takes closes the window.

namespace {

using DesktopProbe::run;
const QByteArray kRoute = "/v1/notes/prompts/meeting_notes";

// Presses the keys named, one after the other.
void press(const QString& keys)
{
    run(QStringLiteral("xdotool"), QStringList { QStringLiteral("key"), QStringLiteral("--clearmodifiers") } + keys.split(QLatin1Char(' ')));
}

// The program's visible windows whose title starts so: the prompt window, and its question above it.
QStringList windowsTitled(qint64 pid, const QString& title)
{
    return run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid),
            QStringLiteral("--name"), QStringLiteral("^%1").arg(title) })
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

FakeAnswer notePrompt(const QString& prompt)
{
    return FakeAnswer::json(200, { { "prompt", prompt }, { "default_prompt", "Summarise." }, { "is_override", true } });
}

} // namespace

TEST(NotesPromptCloseDesktop, AnEditTypedInTheRealProgramIsAskedForOnEscapeAndTheCloseButtonAndKeptByAFailedSave)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "admin@example.org" }, { "isAdmin", true } }));
    fake.setDefault("GET", kRoute, notePrompt("Summarise."));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty());
    QProcess tray;
    ASSERT_TRUE(DesktopProbe::startTray(tray));
    QProcess app;
    QByteArray log;
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << log.constData();
    QString icon;
    ASSERT_TRUE(TestWait::until([&] { return !(icon = DesktopProbe::dockedIcons().value(0)).isEmpty(); }, 15000))
        << "the tray icon never docked";

    // The tray menu's fifth row for an admin.
    const QString title = QStringLiteral("Meeting Notes Prompt");
    run(QStringLiteral("xdotool"), { "mousemove", "--window", icon, "8", "8", "click", "1" });
    ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000)) << "no menu opened";
    press(QStringLiteral("Down Down Down Down Down Return"));
    ASSERT_TRUE(TestWait::until([&] { return windowsTitled(app.processId(), title).size() == 1; }, 10000))
        << "the menu did not open the window";
    const quint32 window = windowsTitled(app.processId(), title).first().toUInt();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("GET", kRoute) == 1; }, 10000));

    // The editor holds the focus as the window opens; the edit goes at the end of its text.
    ASSERT_TRUE(TestWait::until([&] {
        return run(QStringLiteral("xdotool"), { QStringLiteral("getactivewindow") }).trimmed().toUInt() == window;
    }, 10000));
    press(QStringLiteral("ctrl+End"));
    run(QStringLiteral("xdotool"), { "type", "--delay", "20", " Also list risks." });
    const auto asking = [&] { return windowsTitled(app.processId(), title).size() == 2; };

    // Escape asks; Escape again is the question's Cancel.
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(TestWait::until(asking, 10000)) << "Escape closed the window with its edit";
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(TestWait::until([&] { return windowsTitled(app.processId(), title).size() == 1; }, 10000));
    EXPECT_EQ(fake.requestCount("PUT", kRoute), 0);

    // The title bar's close button asks too; Return is Save, which the service refuses.
    fake.enqueue("PUT", kRoute, FakeAnswer::error(502, "Gateway down."));
    const QRect framed = DesktopProbe::framed(window);
    ASSERT_FALSE(framed.isNull());
    run(QStringLiteral("xdotool"), { "mousemove", QString::number(framed.right() - 10), QString::number(framed.top() + 9), "click", "1" });
    ASSERT_TRUE(TestWait::until(asking, 10000)) << "the close button closed the window with its edit";
    press(QStringLiteral("Return"));
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("PUT", kRoute) == 1; }, 10000));
    EXPECT_EQ(fake.requests("PUT", kRoute).last().json().value("prompt").toString(), "Summarise. Also list risks.");

    // The window and its edit are still there: saved now, the window closes.
    fake.enqueue("PUT", kRoute, notePrompt("Summarise. Also list risks."));
    ASSERT_TRUE(TestWait::until([&] { return windowsTitled(app.processId(), title).size() == 1; }, 10000));
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(TestWait::until(asking, 10000)) << "the window closed although its edit was not saved";
    press(QStringLiteral("Return"));
    ASSERT_TRUE(TestWait::until([&] { return windowsTitled(app.processId(), title).isEmpty(); }, 10000));
    ASSERT_EQ(fake.requestCount("PUT", kRoute), 2);
    EXPECT_EQ(fake.requests("PUT", kRoute).last().json().value("prompt").toString(), "Summarise. Also list risks.");

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(15000));
    tray.terminate();
    tray.waitForFinished(5000);
    keyring.terminate();
    keyring.waitForFinished(5000);
}
