#pragma once

#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>

#include <string>

// The program under test signed in to a fake service (realtime service included), recording a
// voice memo started with its own shortcut, its recording panel on the screen. The program ends
// with this object; the keyring holding its token serves every such program of the test process
// (a keyring started anew would meet the test's stale session with the last one).
class RecordingProgram {
public:
    RecordingProgram();
    ~RecordingProgram();
    RecordingProgram(const RecordingProgram&) = delete;
    RecordingProgram& operator=(const RecordingProgram&) = delete;

    // Launches the program with this environment, starts a memo and waits until its panel is
    // mapped; answers the panel's X window, 0 when any of it failed (output() tells why).
    quint32 showPanel(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // What the program printed so far.
    std::string output();

private:
    FakeBrinvoService m_fake;
    FakeRealtimeService m_realtime { m_fake };
    QProcess m_app;
    QByteArray m_log;
};
