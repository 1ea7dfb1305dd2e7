#include "Platform/Wayland/KWinActiveWindow.h"

#include <gtest/gtest.h>

#include <QJSEngine>

// The active-window script run against the scripting names of KWin 5 and of KWin 6: each reports
// the window active at the load and every window activated after, by its class.
TEST(KWinActiveWindow, TheScriptReportsEachActivatedWindowsClassInKWin5AndKWin6)
{
    // A signal with connect(), a window with a resourceClass, and callDBus recording its calls.
    const QString kwinGlobals = QStringLiteral(
        "var calls = [];\n"
        "function callDBus(service, path, iface, method, value) { calls.push([service, path, iface, method, value].join('|')); }\n"
        "function signal() { return { slots: [], connect: function (f) { this.slots.push(f); },"
        " fire: function (w) { this.slots.forEach(function (f) { f(w); }); } }; }\n"
        "var konsole = { resourceClass: 'org.kde.konsole' }, editor = { resourceClass: 'org.kde.kwrite' };\n");
    struct Case {
        const char* kwin;
        const char* workspace; // the global as that KWin offers it
        const char* fire; // how it tells an activation
    } cases[] = {
        { "KWin 5", "var workspace = { clientActivated: signal(), activeClient: editor };", "workspace.clientActivated.fire" },
        { "KWin 6", "var workspace = { windowActivated: signal(), activeWindow: editor };", "workspace.windowActivated.fire" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kwin);
        QJSEngine engine;
        ASSERT_FALSE(engine.evaluate(kwinGlobals + QString::fromLatin1(c.workspace)).isError());
        const QJSValue loaded = engine.evaluate(KWinActiveWindow::script(QStringLiteral(":1.42"), QStringLiteral("/org/brinvo/ActiveWindow")));
        ASSERT_FALSE(loaded.isError()) << loaded.toString().toStdString();
        const QJSValue fired = engine.evaluate(QStringLiteral("%1(konsole); %1(null); calls.join('\\n')").arg(QLatin1String(c.fire)));
        ASSERT_FALSE(fired.isError()) << fired.toString().toStdString();
        EXPECT_EQ(fired.toString(),
            QStringLiteral(":1.42|/org/brinvo/ActiveWindow|org.brinvo.ActiveWindow|activated|org.kde.kwrite\n"
                           ":1.42|/org/brinvo/ActiveWindow|org.brinvo.ActiveWindow|activated|org.kde.konsole\n"
                           ":1.42|/org/brinvo/ActiveWindow|org.brinvo.ActiveWindow|activated|"));
    }
}
