#pragma once

// For tests run in scripts/test-kde-wayland: real input on the outer display, and a native Wayland
// editor window that prints what it holds.

#include "TestWait.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace KdeSession {

// Runs xdotool on the outer X display, whose input the compositor takes as the keyboard's: the
// session's focused window gets it, Wayland or X11. True when xdotool succeeded.
inline bool outerXdotool(const QStringList& args)
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("TEST_KDE_OUTPUT"));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), args);
    return xdotool.waitForFinished(30000) && xdotool.exitCode() == 0;
}
inline bool pressKeys(const QString& keys)
{
    return outerXdotool({ QStringLiteral("key"), keys });
}

// The GTK editor on Wayland, started with a window title; killed at the end.
struct WaylandEditor {
    QProcess process;
    QByteArray output;

    explicit WaylandEditor(const QString& title = QStringLiteral("Wayland editor"))
    {
        process.setProcessChannelMode(QProcess::MergedChannels); // its complaints show in a failure
        process.start(QStringLiteral("/usr/bin/python3"), // Debian's, which has the GTK bindings
            { QStringLiteral(BRINVO_SOURCE_DIR "/tests/Platform/helpers/wayland-paste-target.py"), title });
    }
    ~WaylandEditor()
    {
        process.kill();
        process.waitForFinished();
    }
    WaylandEditor(const WaylandEditor&) = delete;
    WaylandEditor& operator=(const WaylandEditor&) = delete;

    const QByteArray& readAll()
    {
        output += process.readAll();
        return output;
    }
    // Whether it has the keyboard focus now (it said READY and no FOCUS-OUT since).
    bool focused()
    {
        const QByteArray& all = readAll();
        const qsizetype ready = all.lastIndexOf("READY\n");
        return ready >= 0 && all.indexOf("FOCUS-OUT\n", ready) < 0;
    }
    bool awaitFocus(int timeoutMs = 60000)
    {
        return TestWait::until([&] { return focused(); }, timeoutMs);
    }
    // Whether it lost the focus since it last gained it.
    bool lostFocus() { return !focused(); }
    // What it holds now, by its last report.
    QString text()
    {
        const QByteArray& all = readAll();
        const qsizetype last = all.lastIndexOf("\nTEXT ");
        const qsizetype start = all.startsWith("TEXT ") && last < 0 ? 0 : last + 1;
        if (last < 0 && !all.startsWith("TEXT "))
            return QString();
        const qsizetype end = all.indexOf('\n', start);
        const QByteArray json = "[" + all.mid(start + 5, end < 0 ? -1 : end - start - 5) + "]";
        return QJsonDocument::fromJson(json).array().at(0).toString();
    }
    bool holds(const QString& expected, int timeoutMs = 60000)
    {
        return TestWait::until([&] { return text() == expected; }, timeoutMs);
    }
};

} // namespace KdeSession
