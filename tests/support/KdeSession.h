#pragma once

// For tests run in scripts/test-kde-wayland: real input on the outer display, KWin's stacking
// order, and a native Wayland editor window that prints what it holds.

#include "DesktopProbe.h"
#include "TestWait.h"
#include "WaylandEditor.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QList>
#include <QDBusObjectPath>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <map>
#include <ostream>

namespace KdeSession {

// The program's desktop entry as installed, from its template, naming the program under test:
// KWin offers its keystroke device only to programs that ask for it there. scripts/test-kde-wayland
// puts the entry in place before KWin starts ($TEST_DESKTOP_APPLICATIONS), as an installed program's
// is, since KWin 6 finds a new entry only seconds after it appears; one missing or naming another
// program is written here. False when it could not be written.
inline bool provideDesktopEntry()
{
    QFile templ(QStringLiteral(BRINVO_SOURCE_DIR "/Resources/brinvo.desktop.in"));
    if (!templ.open(QIODevice::ReadOnly))
        return false;
    QString entry = QString::fromUtf8(templ.readAll());
    entry.replace(QLatin1String("@BRINVO_PROGRAM@"), QFileInfo(qEnvironmentVariable("BRINVO_PROGRAM")).canonicalFilePath());
    entry.replace(QLatin1String("@BRINVO_APP_ID@"), QStringLiteral(BRINVO_APP_ID));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
    QFile out(folder + QStringLiteral("/" BRINVO_APP_ID ".desktop"));
    if (out.open(QIODevice::ReadOnly) && out.readAll() == entry.toUtf8())
        return true;
    out.close();
    QDir().mkpath(folder);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(entry.toUtf8()) > 0;
}

// Runs xdotool on the outer X display, whose input the compositor takes as the keyboard's: the
// session's focused window gets it, Wayland or X11. True when xdotool succeeded.
inline bool outerXdotool(const QStringList& args)
{
    return DesktopProbe::xdotoolOn("TEST_KDE_OUTPUT", args);
}
inline bool pressKeys(const QString& keys)
{
    return outerXdotool({ QStringLiteral("key"), keys });
}

// KWin's stacking order, bottom first, as "caption|layer" per window, Wayland and X11 alike (the X
// stacking order lists X11 windows only), told by a KWin script (KWin 6's window list or KWin 5's
// client list); empty when it told nothing.
inline QStringList stackingOrder()
{
    struct Receiver final : QDBusVirtualObject {
        QStringList order;
        bool told = false;
        QString introspect(const QString&) const override { return QString(); }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
        {
            order = message.arguments().value(0).toString().split(QStringLiteral(";;"), Qt::SkipEmptyParts);
            told = true;
            return true;
        }
    } receiver;
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QStringLiteral("/test/Stacking");
    if (!bus.registerVirtualObject(path, &receiver))
        return {};
    const QString file = QDir(qEnvironmentVariable("TEST_DESKTOP_DIR", QDir::tempPath()))
                             .filePath(QStringLiteral("kwin-stacking-%1.js").arg(QCoreApplication::applicationPid()));
    QFile script(file);
    script.open(QIODevice::WriteOnly | QIODevice::Truncate);
    script.write(QStringLiteral("var s = workspace.windowList ? workspace.windowList() : workspace.clientList(); var out = [];\n"
                                "for (var i = 0; i < s.length; ++i) out.push(s[i].stackingOrder + '|' + s[i].layer + '|' + s[i].caption);\n"
                                "callDBus('%1', '%2', 'test.Stacking', 'told', out.join(';;'));\n")
                     .arg(bus.baseService(), path)
                     .toUtf8());
    script.close();
    const auto scripting = [](const QString& method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
            QStringLiteral("org.kde.kwin.Scripting"), method);
    };
    const QString name = QStringLiteral("test-stacking");
    bus.call(scripting(QStringLiteral("unloadScript")) << name);
    bus.call(scripting(QStringLiteral("loadScript")) << file << name);
    bus.call(scripting(QStringLiteral("start")));
    TestWait::until([&] { return receiver.told; }, 10000);
    bus.call(scripting(QStringLiteral("unloadScript")) << name);
    bus.unregisterObject(path);
    QFile::remove(file);
    std::sort(receiver.order.begin(), receiver.order.end(),
        [](const QString& a, const QString& b) { return a.section(QLatin1Char('|'), 0, 0).toInt() < b.section(QLatin1Char('|'), 0, 0).toInt(); });
    for (QString& window : receiver.order)
        window = window.section(QLatin1Char('|'), 2) + QLatin1Char('|') + window.section(QLatin1Char('|'), 1, 1);
    return receiver.order;
}

// A component's shortcut actions as KDE's shortcut service lists them (allShortcutInfos), by id;
// empty when the component or the service is not there.
struct ShortcutAction {
    QString title;
    QString componentTitle;
    QList<int> keys;
    friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};
inline void PrintTo(const ShortcutAction& a, std::ostream* os)
{
    *os << '"' << a.title.toStdString() << "\" of \"" << a.componentTitle.toStdString() << "\" keys";
    for (int key : a.keys)
        *os << ' ' << std::hex << key;
}
inline std::map<QString, ShortcutAction> shortcutActions(const QString& component)
{
    const QString service = QStringLiteral("org.kde.kglobalaccel");
    const QDBusMessage path = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(service,
        QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("getComponent")) << component);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty())
        return {};
    const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(service,
        path.arguments().first().value<QDBusObjectPath>().path(), QStringLiteral("org.kde.kglobalaccel.Component"),
        QStringLiteral("allShortcutInfos")));
    std::map<QString, ShortcutAction> found;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return found;
    // a(ssssssaiai): action id, its title, component id, its title, context id, its title, keys,
    // default keys.
    const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString id, title, componentId, componentTitle, context, contextTitle;
        QList<int> keys, defaultKeys;
        list.beginStructure();
        list >> id >> title >> componentId >> componentTitle >> context >> contextTitle >> keys >> defaultKeys;
        list.endStructure();
        found[id] = { title, componentTitle, keys };
    }
    list.endArray();
    return found;
}

// The GTK editor on Wayland.
using WaylandEditor = ::WaylandEditor;

} // namespace KdeSession
