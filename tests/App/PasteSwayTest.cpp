#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "SignedInDesktop.h"
#include "TestWait.h"
#include "WaylandEditor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <functional>

// In the nested sway session (scripts/test-sway): the real program pastes into the native Wayland
// window in front through the compositor's virtual keyboard, with the chord that window pastes on.
// The shortcuts are pressed on Xwayland through XTest, where the program's X11 grabs take them
// whatever window sway has focused, as long as the X server has not lost its input focus.

namespace {

// The app id of the window sway has focused; empty when none is.
QString focusedAppId()
{
    const QJsonObject tree = QJsonDocument::fromJson(
        TestWait::output(QStringLiteral("swaymsg"), { QStringLiteral("-t"), QStringLiteral("get_tree") }).toUtf8()).object();
    std::function<QString(const QJsonObject&)> find = [&](const QJsonObject& node) -> QString {
        if (node.value(QStringLiteral("focused")).toBool())
            return node.value(QStringLiteral("app_id")).toString();
        for (const char* children : { "nodes", "floating_nodes" })
            for (const QJsonValue& child : node.value(QLatin1String(children)).toArray())
                if (const QString found = find(child.toObject()); !found.isEmpty())
                    return found;
        return QString();
    };
    return find(tree);
}

// Gives the window of that app id the keyboard, and waits until sway says it has it.
bool focus(const QString& appId)
{
    return TestWait::until([&] {
        TestWait::output(QStringLiteral("swaymsg"), { QStringLiteral("[app_id=\"%1\"] focus").arg(appId) });
        return TestWait::until([&] { return focusedAppId() == appId; }, 2000);
    }, 30000);
}

// foot running a shell that writes every byte it gets into a file; killed at the end.
struct FootTerminal {
    QProcess process;
    QString received = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/foot-received");

    FootTerminal()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RAW_CAPTURE_FILE"), received);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("foot"), { QStringLiteral(BRINVO_SOURCE_DIR "/tests/Platform/helpers/raw-capture-shell") });
    }
    ~FootTerminal()
    {
        process.kill();
        process.waitForFinished();
    }
    bool started() { return TestWait::until([&] { return QFile::exists(received); }, 30000); }
    // What the shell got, with the carriage returns the terminal sends for line breaks as line breaks.
    QString text() const
    {
        QFile file(received);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).replace(QLatin1Char('\r'), QLatin1Char('\n')) : QString();
    }
    bool holds(const QString& expected)
    {
        return TestWait::until([&] { return text() == expected; }, 60000);
    }
};

} // namespace

using SwayPaste = SignedInDesktop;

// With foot and a GTK editor open, memos ended with Stop & Paste while each is in front land in
// it exact: foot pastes only on Ctrl+Shift+V (Ctrl+V types a control character), the GTK editor
// only on Ctrl+V. Neither gets what the other was sent.
TEST_F(SwayPaste, MemosLandExactInANativeTerminalAndANativeEditor)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("TEST_SWAY_OUTPUT")) << "not inside scripts/test-sway";
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    shortcut = DesktopProgram::signIn(fake);

    FootTerminal terminal;
    ASSERT_TRUE(terminal.started()) << "foot did not start\n" << terminal.process.readAll().constData();
    WaylandEditor editor;
    ASSERT_TRUE(editor.awaitFocus()) << "the editor has no focus\n" << editor.readAll().constData();

    // The X server takes the presses of the program's X11 grabs, which stand in here for sway
    // running the program's shortcut command, only while it keeps the input focus it starts with:
    // once sway has given one of the program's panels the keyboard and taken it back, it has none.
    ASSERT_TRUE(TestWait::output(QStringLiteral("swaymsg"), { QStringLiteral("no_focus [class=\"Brinvo\"]") })
                    .contains(QStringLiteral("\"success\": true")));
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voicePaste));
    }, 20000)) << output();

    struct Case {
        const char* appId;
        QString memo;
        bool intoTerminal;
    };
    const Case cases[] = {
        { "foot", QStringLiteral("into foot, caf\u00e9."), true },
        { "wayland-paste-target.py", QStringLiteral("into GTK, na\u00efve."), false },
        { "foot", QStringLiteral("And again."), true },
    };
    QString inTerminal, inEditor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appId);
        ASSERT_TRUE(focus(QLatin1String(c.appId))) << "sway did not focus " << c.appId;
        ASSERT_TRUE(dictate(c.memo, microphone)) << "no memo was recorded\n" << output();
        ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voicePaste));
        (c.intoTerminal ? inTerminal : inEditor) += c.memo;
        const bool landed = c.intoTerminal ? terminal.holds(inTerminal) : editor.holds(inEditor);
        ASSERT_TRUE(landed) << "terminal: " << terminal.text().toStdString() << "\neditor: " << editor.text().toStdString()
                            << "\n" << output();
    }
    EXPECT_EQ(terminal.text(), inTerminal);
    EXPECT_EQ(editor.text(), inEditor);
}
