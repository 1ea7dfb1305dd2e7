#include <gtest/gtest.h>

#include "BusyLoops.h"
#include "GnomeSession.h"

#include <QFile>
#include <QStandardPaths>

#include <functional>

// Inside scripts/test-gnome-wayland, beside eight busy loops: every kind of paste, in a row, into
// the native GTK editor and into a terminal on Xwayland.

using namespace GnomeSession;

namespace {
// Rounds of each kind of paste per window; TEST_PASTE_ROUNDS runs more.
int rounds()
{
    const int asked = qEnvironmentVariableIntValue("TEST_PASTE_ROUNDS");
    return asked > 0 ? asked : 4;
}

// xterm running a shell that writes every byte it gets into a file.
struct TerminalTarget {
    QProcess process;
    QString file = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/received");
    TerminalTarget()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RAW_CAPTURE_FILE"), file);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("xterm"), { QStringLiteral("-e"), QStringLiteral(BRINVO_SOURCE_DIR "/tests/Platform/helpers/raw-capture-shell") });
    }
    ~TerminalTarget()
    {
        process.kill();
        process.waitForFinished();
    }
    // What it got, a line break as the carriage return the terminal sends.
    QString text() const
    {
        QFile received(file);
        return received.open(QIODevice::ReadOnly) ? QString::fromUtf8(received.readAll()).replace(QLatin1Char('\r'), QLatin1Char('\n')) : QString();
    }
    bool focused() const
    {
        return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowpid" }).trimmed().toLongLong()
            == process.processId();
    }
    bool focus() const
    {
        return TestWait::until([&] {
            if (focused())
                return true;
            DesktopProbe::run(QStringLiteral("xdotool"),
                { "search", "--pid", QString::number(process.processId()), "windowactivate" });
            return TestWait::until([&] { return focused(); }, 3000);
        }, 60000) && QFile::exists(file);
    }
};

enum class Kind { voice, stopAndPaste, stopAndPasteHeld, history };
const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::voice: return "voice";
    case Kind::stopAndPaste: return "Stop & Paste";
    case Kind::stopAndPasteHeld: return "Stop & Paste held 1.5 s";
    case Kind::history: return "history";
    }
    return "";
}
} // namespace

class PasteUnderLoadGnome : public WaylandPasteGnome {
protected:
    // One paste of that kind, checked with holds(the text it pastes); false when it did not land.
    bool pasteOnce(Kind kind, int round, const std::function<bool(const QString&)>& holds)
    {
        if (kind == Kind::history) {
            // The history panel lists the newest memo first; Return pastes it once the panel has
            // the keyboard.
            if (!pressOnSession(Binding::history))
                return false;
            return TestWait::until([&] {
                const QString active = DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowname" });
                if (active.trimmed().startsWith(QLatin1String("Transcript History")))
                    pressWhenKeysUp({ "key", "Return" });
                return TestWait::until([&] { return holds(lastMemo); }, 3000);
            }, 60000);
        }
        const QString memo = QStringLiteral("%1 %2, caf\u00e9.").arg(QLatin1String(kindName(kind))).arg(round);
        if (!dictate(memo))
            return false;
        const QString stopKeys = DesktopProbe::shortcutKeys(Binding::voicePaste);
        bool stopped = false;
        switch (kind) {
        case Kind::voice: stopped = pressOnSession(Binding::voice); break;
        case Kind::stopAndPaste: stopped = pressOnSession(Binding::voicePaste); break;
        // Timed by xdotool, long past the repeat delay.
        case Kind::stopAndPasteHeld: stopped = pressWhenKeysUp({ "keydown", stopKeys, "sleep", "1.5", "keyup", stopKeys }); break;
        case Kind::history: break;
        }
        lastMemo = memo;
        return stopped && acceptConsentOnce() && TestWait::until([&] { return holds(memo); }, 60000);
    }
    QString lastMemo;
};

// Every paste lands exact and once, in the native editor and in the terminal alike: never a bare
// letter of the chord, never a repeat, a held Stop & Paste once after its release.
TEST_F(PasteUnderLoadGnome, EveryKindOfPasteLandsExactAndOnceBesideEightBusyLoops)
{
    BusyLoops load;
    ASSERT_TRUE(load.running());
    ASSERT_TRUE(launch()) << output();
    const Kind kinds[] = { Kind::voice, Kind::stopAndPaste, Kind::stopAndPasteHeld, Kind::history };

    {
        WaylandTarget editor;
        ASSERT_TRUE(editor.focus()) << editor.output.constData();
        QString pasted;
        for (int round = 0; round < rounds(); ++round)
            for (Kind kind : kinds) {
                SCOPED_TRACE(testing::Message() << "the editor, " << kindName(kind) << ", round " << round);
                ASSERT_TRUE(pasteOnce(kind, round, [&](const QString& text) { return editor.text() == pasted + text; }))
                    << editor.output.constData() << "\n" << output();
                pasted += lastMemo;
            }
        ASSERT_TRUE(TestWait::until(keysUp, 30000)) << "a key stays down";
        EXPECT_EQ(editor.text(), pasted);
    }

    TerminalTarget terminal;
    ASSERT_TRUE(terminal.focus()) << "the terminal did not take the focus";
    QString pasted;
    for (int round = 0; round < rounds(); ++round)
        for (Kind kind : kinds) {
            SCOPED_TRACE(testing::Message() << "the terminal, " << kindName(kind) << ", round " << round);
            ASSERT_TRUE(pasteOnce(kind, round, [&](const QString& text) { return terminal.text() == pasted + text; }))
                << "the terminal holds " << terminal.text().toStdString() << "\n" << output();
            pasted += lastMemo;
        }
    ASSERT_TRUE(TestWait::until(keysUp, 30000)) << "a key stays down";
    EXPECT_EQ(terminal.text(), pasted);
}
