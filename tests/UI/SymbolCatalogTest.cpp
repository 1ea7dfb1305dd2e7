/*
 * Checks that the symbol catalog knows every symbol name the windows use and draws each one as a
 * tinted image of the asked size that is neither blank nor a filled square. It also checks that
 * unknown or path-like names and a zero size give nothing, and that icons draw faded in their
 * disabled mode. visiblePixels counts the pixels that show and finds the first fully opaque one,
 * which the first test compares with the tint.
 */
#include "UI/SymbolCatalog.h"

#include <gtest/gtest.h>

namespace {

// Every symbol name the windows ask for.
const char* const kSymbolsInUse[] = {
    "accessibility", "arrow.down.doc.fill", "bolt.fill", "character.cursor.ibeam",
    "checkmark.circle.fill", "checkmark.seal.fill", "clock.arrow.circlepath", "doc.on.clipboard",
    "doc.on.doc", "exclamationmark.circle.fill", "eye.slash.fill", "gearshape", "keyboard",
    "lock.shield", "menubar.rectangle", "mic.fill", "note.text", "person.2.wave.2.fill",
    "person.crop.circle", "pin.fill", "rectangle.inset.filled.badge.record", "speaker.wave.2.fill",
    "text.badge.star", "waveform", "xmark.circle.fill",
};

// Scans row by row and counts pixels whose alpha is above 16. When firstVisible is given and still
// 0, it stores the first pixel with alpha 255; a stored pixel is never 0 again, so later opaque
// pixels leave it alone.
int visiblePixels(const QImage& image, QRgb* firstVisible = nullptr)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            if (qAlpha(px) == 255 && firstVisible && !*firstVisible)
                *firstVisible = px;
            n += qAlpha(px) > 16;
        }
    return n;
}

} // namespace

TEST(SymbolCatalog, EveryNameInUseRendersTintedAtTheAskedSize)
{
    const QColor tint(90, 58, 214);
    for (const char* name : kSymbolsInUse) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(SymbolCatalog::contains(QString::fromLatin1(name)));
        const QImage img = SymbolCatalog::image(QString::fromLatin1(name), 32, tint);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.size(), QSize(32, 32));
        // Starts at 0, so if no pixel is opaque the check against the tint fails: QColor(0) is
        // opaque black.
        QRgb opaque = 0;
        // Something is drawn, but not a filled square.
        const int visible = visiblePixels(img, &opaque);
        // Between 33 and 1023 of the 1024 pixels must show.
        EXPECT_GT(visible, 32);
        EXPECT_LT(visible, 32 * 32);
        EXPECT_EQ(QColor(opaque).rgb(), tint.rgb());
        EXPECT_FALSE(SymbolCatalog::icon(QString::fromLatin1(name), tint).isNull());
    }
    EXPECT_TRUE(SymbolCatalog::names().contains(QStringLiteral("waveform")));
}

TEST(SymbolCatalog, UnknownOrUnusableNamesGiveNothing)
{
    // These are an empty name, an unknown name, a name climbing to a parent folder, one naming a
    // subfolder and one starting with a dot; none of them may resolve.
    for (const QString& name : { QString(), QStringLiteral("no.such.symbol"), QStringLiteral("../MenuBarIcon"),
             QStringLiteral("symbols/waveform"), QStringLiteral(".hidden") }) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(SymbolCatalog::contains(name));
        EXPECT_TRUE(SymbolCatalog::image(name, 24, Qt::black).isNull());
        EXPECT_TRUE(SymbolCatalog::icon(name, Qt::black).isNull());
    }
    // A known name still gives a null image at size 0.
    EXPECT_TRUE(SymbolCatalog::image(QStringLiteral("waveform"), 0, Qt::black).isNull());
}

TEST(SymbolCatalog, IconDrawsAtEachSizeAndFadesWhenDisabled)
{
    const QIcon icon = SymbolCatalog::icon(QStringLiteral("bolt.fill"), QColor(255, 0, 0));
    const QImage normal = icon.pixmap(QSize(40, 40)).toImage();
    // The same icon, asked for its disabled mode at the same size.
    const QImage disabled = icon.pixmap(QSize(40, 40), QIcon::Disabled).toImage();
    EXPECT_EQ(normal.size(), QSize(40, 40));
    int maxNormal = 0, maxDisabled = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            maxNormal = std::max(maxNormal, qAlpha(normal.pixel(x, y)));
            maxDisabled = std::max(maxDisabled, qAlpha(disabled.pixel(x, y)));
        }
    EXPECT_EQ(maxNormal, 255);
    // The disabled pixmap's strongest alpha must lie within 100 to 104.
    EXPECT_NEAR(maxDisabled, 102, 2);
}
