#include "DesktopProbe.h"

#include "TestWait.h"

#include <QFile>
#include <QRegularExpression>

namespace DesktopProbe {

QString run(const QString& program, const QStringList& args)
{
    return TestWait::output(program, args);
}

QSet<QString> visibleWindows(const QString& windowClass)
{
    const QStringList ids = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), windowClass })
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return QSet<QString>(ids.begin(), ids.end());
}

bool startTray(QProcess& tray)
{
    tray.start(QStringLiteral("trayer"),
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
            QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true") });
    return tray.waitForStarted()
        && TestWait::until([] { return !visibleWindows(QStringLiteral("trayer")).isEmpty(); }, 10000);
}

bool startProgram(QProcess& program)
{
    const QString path = qEnvironmentVariable("BRINVO_PROGRAM");
    if (path.isEmpty())
        return false;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(path, {});
    return program.waitForStarted();
}

QStringList dockedIcons()
{
    const QStringList panels = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer") })
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    static const QRegularExpression icon(QStringLiteral("(0x[0-9a-f]+) \"[^\"]*\": \\(\"brinvo\" \"Brinvo\"\\)"));
    QStringList icons;
    for (const QString& panel : panels) {
        auto it = icon.globalMatch(run(QStringLiteral("xwininfo"), { QStringLiteral("-tree"), QStringLiteral("-id"), panel }));
        while (it.hasNext())
            icons << it.next().captured(1);
    }
    return icons;
}

QString programDataFolder()
{
    const QString base = qEnvironmentVariable("XDG_DATA_HOME");
    const QString prod = base + QStringLiteral("/Veskel");
    return QFile::exists(prod + QStringLiteral("/tamblix.db")) ? prod : base + QStringLiteral("/Veskel-Dev");
}

} // namespace DesktopProbe
