#pragma once

// For tests in a Wayland session: a native Wayland editor window (GTK 3) that prints what it holds.

#include "TestWait.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QString>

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
