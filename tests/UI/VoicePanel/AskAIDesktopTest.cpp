/*
 * Needs a live X desktop. A helper process shows a solid #20c040 frameless window, the panel's
 * window picker lists it, and picking it then asking AI hands the callback a JPEG of that window,
 * a summary ending in its title and the no-transcript instruction. After the window is minimized,
 * a second ask hands no image, a summary beginning "Not captured: " and the no-screenshot
 * instruction. The shared Settings is swapped for an in-memory instance for the test and restored
 * at the end.
 */
#include "DesktopProbe.h"
#include "FakeStreamingClient.h"
#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Services/WindowScreenshotService.h"
#include "UI/AIAssist/AIAssistHandoff.h"
#include "UI/AIAssist/WindowPickerPopover.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Another program's window picked in the panel's window picker reaches the AI assist as a JPEG
// of that window; once it cannot be captured, the question says so and goes without an image.
TEST(AskAIDesktop, APickedWindowIsSentAsItsScreenshot)
{
    // Kept so the shared settings can be put back once the local instance goes out of scope.
    Settings* previous = &Settings::shared();
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);
    settings.setVeskelDeviceToken(QStringLiteral("device-token"));

    QProcess helper;
    // An id of 0 means the helper announced no window.
    const quint32 id = DesktopProbe::startWindowHelper(
        helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "400", "240", "Ask AI test window", "#20c040", "1", "frameless" });
    ASSERT_NE(id, 0u);
    // Painting may trail the announcement: wait until the server has the colour.
    ASSERT_TRUE(TestWait::until([&] {
        const auto jpeg = WindowScreenshotService().captureWindowAsJPEG(id, 0.9, 1);
        const QImage picture = jpeg ? QImage::fromData(*jpeg) : QImage();
        if (picture.isNull())
            return false;
        const QColor c = picture.pixelColor(picture.width() / 2, picture.height() / 2);
        // Sums the channel differences from the helper's colour #20c040; for example, a pixel of
        // (0x22, 0xbe, 0x40) scores 2 + 2 + 0 = 4, which passes the threshold of 36.
        return qAbs(c.red() - 0x20) + qAbs(c.green() - 0xc0) + qAbs(c.blue() - 0x40) < 36;
    }, 10000)) << "the helper window was never painted";

    // Nothing records: the service only gives the (empty) transcript.
    FakeClientFactory clients;
    // The spool folder is removed when the QTemporaryDir is destroyed at the end of the test.
    QTemporaryDir spool;
    VoiceTranscriptionService::Dependencies d;
    d.makeClient = clients.factory();
    d.spoolFolder = spool.path();
    auto service = std::make_unique<VoiceTranscriptionService>(std::move(d));
    auto panel = std::make_unique<VoiceRecordingPanelController>(*service, Clock::system());
    QString prompt;
    std::optional<QByteArray> image;
    std::optional<QString> summary;
    // Counts callback calls, so the waits can tell the first ask from the second.
    int asks = 0;
    // The callback stores what it is handed and ignores its last two arguments.
    panel->setAIAssistTargets(std::make_shared<WindowScreenshotService>(),
        [&](const QString& p, const std::optional<QByteArray>& i, const std::optional<QString>& s,
            const std::optional<QString>&, const std::optional<QDateTime>&) {
            ++asks;
            prompt = p;
            image = i;
            summary = s;
        });
    panel->setup();

    panel->attachWindowTapped(panel->attachWindowButton());
    WindowPickerPopover* picker = panel->windowPickerPopover();
    ASSERT_TRUE(picker);
    int index = -1;
    // The list may fill after the picker opens, so the wait rescans it until the helper's id
    // appears.
    ASSERT_TRUE(TestWait::until([&] {
        for (int i = 0; i < picker->windows().size(); ++i)
            if (picker->windows()[i].id == id)
                index = i;
        return index >= 0;
    }, 10000)) << "the helper window was not listed";
    ASSERT_TRUE(picker->cell(index));
    // Emitting clicked stands in for the user's click; it must set the panel's pending window.
    Q_EMIT picker->cell(index)->clicked();
    ASSERT_TRUE(panel->pendingAIWindow());
    EXPECT_EQ(panel->pendingAIWindow()->id, id);

    panel->askAITapped(); // no transcript: the screenshot is the context
    ASSERT_TRUE(TestWait::until([&] { return asks == 1; }, 10000));
    ASSERT_TRUE(image);
    const QImage picture = QImage::fromData(*image);
    // The JPEG covers the whole 400x240 window, and its centre pixel is (200, 120).
    EXPECT_EQ(picture.size(), QSize(400, 240));
    const QColor c = picture.pixelColor(200, 120);
    EXPECT_LT(qAbs(c.red() - 0x20) + qAbs(c.green() - 0xc0) + qAbs(c.blue() - 0x40), 36) << c.name().toStdString();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->endsWith(QStringLiteral(" — Ask AI test window"))) << summary->toStdString();
    EXPECT_EQ(prompt.toStdString(), AIAssistHandoff::noTranscriptInstruction().toStdString());

    // Minimized, the window has nothing to capture.
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("windowminimize"), QString::number(id) });
    // Waits until capture really fails, so the second ask meets a window that cannot be captured.
    ASSERT_TRUE(TestWait::until([&] { return !WindowScreenshotService().captureWindowAsJPEG(id, 0.7, 1); }, 10000))
        << "the window stayed capturable";
    panel->askAITapped();
    ASSERT_TRUE(TestWait::until([&] { return asks == 2; }, 10000));
    // The second call overwrote the stored image with an empty optional.
    EXPECT_FALSE(image);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->startsWith(QStringLiteral("Not captured: "))) << summary->toStdString();
    EXPECT_TRUE(summary->endsWith(QStringLiteral(" — Ask AI test window"))) << summary->toStdString();
    EXPECT_EQ(prompt.toStdString(), AIAssistHandoff::noScreenshotInstruction().toStdString());

    helper.kill();
    helper.waitForFinished(5000);
    // The panel was built on *service, so it is destroyed first.
    panel.reset();
    service.reset();
    // Never leaves the shared pointer at the local settings, which are destroyed when the test
    // returns.
    Settings::setShared(previous == &settings ? nullptr : previous);
}
