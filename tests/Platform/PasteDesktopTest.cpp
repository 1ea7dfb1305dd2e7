#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Platform/Pasteboard.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Storage/MediaFileManager.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(PasteDesktop, RecordArrivesAsRichTextInTheClientThatWasInFront)
{
    QProcess target;
    target.start(QStringLiteral(BRINVO_PASTE_TARGET), {});
    ASSERT_TRUE(target.waitForStarted());
    QByteArray output;
    auto readLine = [&](const char* prefix) {
        return TestWait::until([&] {
            output += target.readAllStandardOutput();
            return output.contains(prefix);
        }, 10000);
    };
    ASSERT_TRUE(readLine("READY")) << output.constData();

    ASSERT_TRUE(AccessibilityChecker::isGranted());
    // The window manager may publish the active window a little after the client has focus.
    const QString targetID = QFileInfo(QStringLiteral(BRINVO_PASTE_TARGET)).fileName();
    ASSERT_TRUE(TestWait::until([&] {
        AppDetector::shared().captureCurrentApp();
        return AppDetector::shared().lastFrontmostApp() == targetID;
    }));

    // Alt still held from the shortcut must not spoil the paste.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), { "keydown", "alt" }), 0);

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    ClipRecord record;
    record.contentType = QStringLiteral("html");
    record.textContent = QStringLiteral("<b>Bold</b> words");
    {
        PasteService service(Pasteboard::general(), media, Clock::system());
        service.paste(record, AppDetector::shared().lastFrontmostApp(), PasteMode::rich);
    } // the service may go away at once; the keystroke and the clipboard stay
    output.clear();
    ASSERT_TRUE(readLine("PASTED")) << output.constData();
    EXPECT_TRUE(TestWait::until([&] {
        output += target.readAllStandardOutput();
        return output.contains("PASTED 1 Bold words");
    }, 3000)) << output.constData();

    target.kill();
    target.waitForFinished();
}
