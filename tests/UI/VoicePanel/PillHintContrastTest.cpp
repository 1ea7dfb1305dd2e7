/*
 * Checks that each shortcut hint on the panel's pills reaches a contrast ratio of at least 4.5. It
 * grabs the whole panel window as an image and finds where the hint's runs lie within the pill.
 * The pixel with the highest contrast against the sampled fill is the one compared. Each case
 * starts a recording so its pill is enabled and shows its hint, then cancels it before the next
 * case.
 */
#include "VoicePanelFixture.h"

#include "Services/ShortcutRegistrations.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"

#include <QFontMetricsF>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

// The shortcut hints on the panel's pills read at 4.5:1 or better, measured on the drawn pixels
// with the web's accessibility formula.

namespace {

double luminance(const QColor& c)
{
    // Converts an sRGB channel in 0..1 to linear light; values at or below 0.03928 are scaled
    // linearly by 1/12.92.
    const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    // The ratio is always at least 1. White on black gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Holds the best ratio found, the pixel that gave it and the fill it was compared with.
struct Measured {
    double ratio = 0;
    QColor ink, fill;
};

// The hint's strongest pixel against the pill's fill beside it, in a picture of the whole panel.
Measured measureHint(const QImage& panel, const PillButton* pill)
{
    const StyledText& title = pill->styledTitle();
    double total = 0;
    for (const TextRun& run : title.runs)
        total += QFontMetricsF(run.font).horizontalAdvance(run.text);
    // Logical widget coordinates are multiplied by this ratio to index pixels of the grabbed
    // image.
    const double ratio = panel.devicePixelRatio();
    const QRect at(pill->mapTo(pill->window(), QPoint(0, 0)), pill->size());
    // The runs are centred in the pill as one line; the hint follows the title.
    const double titleEnd = (pill->width() - total) / 2 + QFontMetricsF(title.runs[0].font).horizontalAdvance(title.runs[0].text);
    // For a pill 200 wide whose runs total 120, the line spans 40 to 160. If the first run is 50
    // wide, the hint spans 90 to 160.
    const double hintEnd = (pill->width() + total) / 2;
    Measured m;
    // The fill is sampled 4 px past the title's end on row 3, above the glyphs.
    m.fill = panel.pixelColor(QPoint(int((at.x() + titleEnd + 4) * ratio), int((at.y() + 3) * ratio)));
    // Scans rows 4 to 20 across the hint's span, keeping the pixel with the greatest contrast
    // against the fill.
    for (int y = int((at.y() + 4) * ratio); y < int((at.y() + 20) * ratio); ++y)
        for (int x = int((at.x() + titleEnd) * ratio); x < int((at.x() + hintEnd) * ratio); ++x) {
            const QColor c = panel.pixelColor(x, y);
            if (contrast(c, m.fill) > m.ratio) {
                m.ratio = contrast(c, m.fill);
                m.ink = c;
            }
        }
    return m;
}

class PillHintContrastTest : public VoicePanelFixture {};

} // namespace

TEST_F(PillHintContrastTest, EveryShortcutHintReadsOnItsPill)
{
    const std::optional<QString> voice = ShortcutRegistrations::liveShortcutText(ShortcutKeys::Binding::voice);
    const std::optional<QString> paste = ShortcutRegistrations::liveShortcutText(ShortcutKeys::Binding::voicePaste);
    ASSERT_TRUE(voice && paste);
    struct Case {
        const char* name;
        Settings::CaptureMode mode;
        PillButton* pill;
        QString title;
        QString hint;
    } cases[] = {
        { "Stop & Paste", Settings::CaptureMode::voiceMemo, panel->stopPasteButton(), QStringLiteral("Stop & Paste"), *paste },
        { "Stop", Settings::CaptureMode::voiceMemo, panel->stopButton(), QStringLiteral("Stop"), *voice },
        { "Hide in Live AI", Settings::CaptureMode::liveAI, panel->hideButton(), QStringLiteral("Hide"), *voice },
    };
    // A narrower window may leave out hints, and the title check below would then fail.
    panel->window()->resize(1000, panel->window()->height()); // room for every hint
    for (const Case& c : cases) {
        panel->startRecording(c.mode, VoiceTranscriptionService::FinalizeIntent::paste); // the pills do something
        drain();
        ASSERT_TRUE(c.pill->isEnabled()) << c.name;
        // Equality with `pillTitle(title, hint)` proves the hint is drawn, so the measurement
        // covers real hint pixels.
        ASSERT_EQ(c.pill->styledTitle(), VoiceRecordingPanelController::pillTitle(c.title, c.hint)) << c.name << ": no hint shown";
        const QImage shot = panel->window()->grab().toImage();
        const Measured m = measureHint(shot, c.pill);
        EXPECT_GE(m.ratio, 4.5) << c.name << " \"" << c.hint.toStdString() << "\": " << m.ink.name().toStdString() << " on "
                                << m.fill.name().toStdString();
        // Cancelling returns the service to a state where the next case's recording can start.
        service->cancel();
        drain();
    }
}
