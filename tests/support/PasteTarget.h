#pragma once

// For desktop tests only: BRINVO_PASTE_TARGET is the path of the paste-target client.

#include "DesktopProbe.h"
#include "TestWait.h"

#include "Services/AppDetector.h"

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

// The paste-target client, started with args, and what it printed so far; killed at the end.
struct PasteTarget {
    QProcess process;
    QByteArray output;

    explicit PasteTarget(const QStringList& args = {})
    {
        process.start(QStringLiteral(BRINVO_PASTE_TARGET), args);
    }
    ~PasteTarget()
    {
        process.kill();
        process.waitForFinished();
    }
    PasteTarget(const PasteTarget&) = delete;
    PasteTarget& operator=(const PasteTarget&) = delete;

    // Whether text shows in what it printed within timeoutMs.
    bool printed(const char* text, int timeoutMs = 60000)
    {
        return TestWait::until([&] {
            output += process.readAllStandardOutput();
            return output.contains(text);
        }, timeoutMs);
    }
    const QByteArray& readAll()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    // Whether the app detector sees the client in front within timeoutMs (the window manager may
    // publish the active window a little after the client has the focus).
    static bool inFront(int timeoutMs = 30000)
    {
        return TestWait::until([] {
            AppDetector::shared().captureCurrentApp();
            return AppDetector::shared().lastFrontmostApp() == id();
        }, timeoutMs);
    }
    static QString id() { return QFileInfo(QStringLiteral(BRINVO_PASTE_TARGET)).fileName(); }
    static quint32 window(const QString& title)
    {
        return DesktopProbe::run(QStringLiteral("xdotool"), { "search", "--name", "^" + title + "$" }).trimmed().toUInt();
    }
};
