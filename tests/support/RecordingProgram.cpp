/*
 * Takes the program under test from sign-in to a visible recording panel. The constructor gives
 * the fake service default answers for the client-secret and model-config requests. showPanel()
 * starts the keyring, signs in, launches and presses the shortcut in that order, and stops at the
 * first failure with a line in m_log. The destructor ends the program.
 */
#include "RecordingProgram.h"

#include "DesktopProbe.h"
#include "ProcessSignal.h"
#include "TestWait.h"

#include <QJsonObject>

#include <csignal>

RecordingProgram::RecordingProgram()
{
    m_fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    m_fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
}

RecordingProgram::~RecordingProgram()
{
    if (m_app.state() != QProcess::NotRunning) {
        ProcessSignal::send(m_app.processId(), SIGTERM);
        // Allows 15 s for a clean exit after SIGTERM, then sends SIGKILL and waits up to 5 s more.
        if (!m_app.waitForFinished(15000))
            ProcessSignal::send(m_app.processId(), SIGKILL);
        m_app.waitForFinished(5000);
    }
}

quint32 RecordingProgram::showPanel(const QProcessEnvironment& environment)
{
    if (!DesktopProgram::startKeyring()) {
        m_log += "no keyring started\n";
        return 0;
    }
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(m_fake);
    if (shortcut.keys.isEmpty()) {
        m_log += "the program could not be signed in\n";
        return 0;
    }
    // Set before launch so that it applies to the started process.
    m_app.setProcessEnvironment(environment);
    if (!DesktopProgram::launch(m_app, m_log, m_fake, shortcut))
        return 0;
    DesktopProgram::pressVoiceShortcut(shortcut);
    quint32 panel = 0;
    // Polls for up to 20 s for a visible window titled exactly "Brinvo Recording", taking the
    // first ID and accepting it only once DesktopProbe::frame reports a valid frame.
    TestWait::until([&] {
        const QStringList shown = DesktopProbe::run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Brinvo Recording$") })
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        panel = shown.isEmpty() ? 0 : shown.first().toUInt();
        return panel != 0 && DesktopProbe::frame(panel).isValid();
    }, 20000);
    if (!panel)
        m_log += "the voice shortcut showed no panel\n";
    return panel;
}

// Appends what the process printed since the last call to m_log and returns the whole log, setup
// messages included.
std::string RecordingProgram::output() { return (m_log += m_app.readAll()).toStdString(); }
