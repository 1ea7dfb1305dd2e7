#include "ManualClock.h"

#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/ChipButton.h"
#include "UI/Onboarding/Kit/ChipFlowView.h"
#include "UI/Onboarding/Kit/FileDropZoneView.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"
#include "UI/Onboarding/Kit/ParticleView.h"
#include "UI/Onboarding/Kit/PillButtons.h"

#include <QDragEnterEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextDocument>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

namespace {

QSize baseHint(const QString& text, const QFont& font)
{
    // Uses the same text and font as the button under test, so each pill's hint can be checked as
    // this base plus a fixed delta, whatever the platform style adds.
    QPushButton plain(text);
    plain.setFont(font);
    return plain.sizeHint();
}

QImage rendered(QWidget& w)
{
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    // Starting from full transparency means any partial opacity of the pill shows directly in a
    // pixel's alpha.
    img.fill(Qt::transparent);
    // Only DrawChildren is passed, without DrawWindowBackground, so no background fill hides the
    // alpha.
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

QWidget* fixedBox(int w, int h)
{
    // Returned without a parent; the flow takes it in setArrangedChips, as the child count later
    // in the flow test shows.
    auto* box = new QWidget();
    box->setFixedSize(w, h);
    return box;
}

} // namespace

TEST(OnboardingKit, SizeHintsAddTheirDeltasToTheBaseButton)
{
    GradientPillButton gradient(QStringLiteral("Continue"));
    GhostPillButton ghost(QStringLiteral("Back"));
    struct Case {
        const char* name;
        QPushButton* button;
        int extraWidth, height;
    } cases[] = {
        { "gradient", &gradient, 44, 44 },
        { "ghost", &ghost, 32, 40 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize base = baseHint(c.button->text(), c.button->font());
        // The gradient pill adds 44 to the base width and fixes its height at 44; the ghost pill
        // adds 32 and fixes its height at 40.
        EXPECT_EQ(c.button->sizeHint(), QSize(base.width() + c.extraWidth, c.height));
    }
    // After a text change the gradient pill must still use a bold 14-pixel font.
    gradient.setText(QStringLiteral("Generate my prompt"));
    EXPECT_EQ(gradient.font().weight(), QFont::Bold);
    EXPECT_EQ(QFontInfo(gradient.font()).pixelSize(), 14);
}

TEST(OnboardingKit, ChipsTakeTheirTitlesWidthWithoutAButtonMinimum)
{
    // The same room beside every title, short or long: a borderless title's inset plus 26.
    for (const char* title : { "SQL", "Excel", "Stakeholder management", "Customer success and onboarding" }) {
        SCOPED_TRACE(title);
        ChipButton chip(QString::fromUtf8(title), QString::fromUtf8(title));
        // Rounds the fractional advance up, so a title 57.3 pixels wide counts as 58.
        const int text = int(std::ceil(QFontMetricsF(chip.font()).horizontalAdvance(chip.text())));
        // Width is the rounded title plus both insets plus 26, and the height is fixed at 32, for
        // short and long titles alike.
        EXPECT_EQ(chip.sizeHint(), QSize(text + 2 * ChipButton::kTitleInset + 26, 32));
    }
    // A plain QPushButton's minimum width would make a three-letter chip wider than this.
    EXPECT_LT(ChipButton(QStringLiteral("SQL"), QStringLiteral("SQL")).sizeHint().width(), 70);
}

TEST(OnboardingKit, DisabledPillFadesWholeAndRecovers)
{
    GradientPillButton pill(QStringLiteral("Continue"));
    pill.resize(160, 44);
    // A point on the gradient away from the title and the rounded ends.
    const QPoint probe(30, 6);
    EXPECT_EQ(qAlpha(rendered(pill).pixel(probe)), 255);
    pill.setEnabled(false);
    EXPECT_DOUBLE_EQ(pill.pillOpacity(), 0.4);
    // 0.4 × 255 = 102; the tolerance of 2 covers rounding in premultiplied alpha.
    EXPECT_NEAR(qAlpha(rendered(pill).pixel(probe)), 102, 2);
    pill.setEnabled(true);
    // Re-enabling restores full opacity rather than leaving the fade applied.
    EXPECT_EQ(qAlpha(rendered(pill).pixel(probe)), 255);

    GhostPillButton ghost(QStringLiteral("Back"));
    ghost.resize(120, 40);
    ghost.setEnabled(false);
    EXPECT_DOUBLE_EQ(ghost.pillOpacity(), 0.4);
}

TEST(OnboardingKit, ChipRestylesBeforeReportingAndCodeSetsDoNotReport)
{
    ChipButton chip(QStringLiteral("Design"), QStringLiteral("design"), QStringLiteral("\U0001F3A8"));
    // An emoji becomes a prefix followed by two spaces; without one the text is the title alone.
    EXPECT_EQ(chip.text(), QStringLiteral("\U0001F3A8  Design"));
    EXPECT_EQ(ChipButton(QStringLiteral("SQL"), QStringLiteral("SQL")).text(), QStringLiteral("SQL"));

    int reports = 0;
    // The callback checks the chip's state and colours from inside, so the chip must restyle
    // before it calls onToggle.
    chip.onToggle = [&](ChipButton* c) {
        ++reports;
        EXPECT_TRUE(c->isSelectedChip());
        EXPECT_EQ(c->backgroundColor(), OnboardingStyle::withAlpha(OnboardingStyle::violetBrand(), 0.92));
        EXPECT_EQ(c->textColor(), QColor(Qt::white));
    };
    chip.resize(chip.sizeHint());
    QTest::mouseClick(&chip, Qt::LeftButton);
    EXPECT_EQ(reports, 1);

    // A replacement callback would count any report, so the unchanged count proves that
    // setSelectedChip from code does not report.
    chip.onToggle = [&](ChipButton*) { ++reports; };
    chip.setSelectedChip(false);
    EXPECT_EQ(reports, 1);
    // After deselection the border returns to ink at 0.16 alpha.
    EXPECT_EQ(chip.borderColor(), OnboardingStyle::withAlpha(OnboardingStyle::ink(), 0.16));
}

TEST(OnboardingKit, ChipFlowPlacesRowsByWidth)
{
    ChipFlowView flow;
    // With no chips the flow needs no height.
    EXPECT_EQ(flow.heightForWidth(300), 0);

    flow.setArrangedChips({ fixedBox(100, 32), fixedBox(100, 32), fixedBox(100, 32) });
    flow.resize(300, 100);
    flow.show();
    const auto chips = flow.arrangedChips();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0]->geometry(), QRect(0, 0, 100, 32));
    // The gap is 8, so the second chip starts at 100 + 8.
    EXPECT_EQ(chips[1]->pos(), QPoint(108, 0));
    // The next row starts at 32 + 8 = 40.
    EXPECT_EQ(chips[2]->pos(), QPoint(0, 40)); // 216 + 100 > 300
    // Two rows: 32 + 8 + 32 = 72.
    EXPECT_EQ(flow.heightForWidth(300), 72);
    // At 316 the third chip ends at 216 + 100 = 316, so all three fit on one row.
    EXPECT_EQ(flow.heightForWidth(316), 32);     // the third ends exactly at the edge
    EXPECT_EQ(flow.heightForWidth(0), 32);       // no width yet: measured at 620
    EXPECT_EQ(ChipFlowView().sizeHint().height(), 0);

    // A view wider than the flow sits alone at x = 0, unshrunk; the earlier chips are gone.
    QPointer<QWidget> old = chips[0];
    auto* wide = fixedBox(400, 20);
    flow.setArrangedChips({ fixedBox(50, 32), wide });
    // Removed chips are deleted later, so deferred deletes must be flushed before the pointer is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    // 50 + 8 + 400 exceeds the flow's width of 300, so the wide box wraps to y = 40 and keeps its
    // full width of 400.
    EXPECT_EQ(wide->geometry(), QRect(0, 40, 400, 20));
    EXPECT_EQ(flow.children().size(), 2);
}

TEST(OnboardingKit, StyleHeadingAndPaddedField)
{
    // An empty accent gives only the plain span.
    const auto plainOnly = OnboardingStyle::accentTitle(QStringLiteral("Welcome"), QString(), 28);
    ASSERT_EQ(plainOnly.size(), 1u);
    const auto both = OnboardingStyle::accentTitle(QStringLiteral("Your personal "), QStringLiteral("prompt."), 28);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].text + both[1].text, QStringLiteral("Your personal prompt."));
    // The plain part is bold in the primary text colour, and the accent is italic in the deep
    // violet.
    EXPECT_EQ(both[0].font.weight(), QFont::Bold);
    EXPECT_EQ(both[0].color, OnboardingStyle::textPrimary());
    EXPECT_TRUE(both[1].font.italic());
    EXPECT_EQ(both[1].color, OnboardingStyle::violetDeep());
    EXPECT_TRUE(OnboardingStyle::toHtml(both).contains(QStringLiteral("Your personal ")));
    // toHtml escapes span text, so markup in a title appears as literal text and not as a tag.
    EXPECT_FALSE(OnboardingStyle::toHtml({ { "<b>", QFont(), Qt::black } }).contains(QStringLiteral("<b>")));

    PaddedTextFieldCell field;
    // The default padding is 12 horizontal by 9 vertical; setPadding takes width as the horizontal
    // inset and height as the vertical one.
    EXPECT_EQ(field.textMargins(), QMargins(12, 9, 12, 9));
    field.setPadding(QSize(12, 8));
    EXPECT_EQ(field.textMargins(), QMargins(12, 8, 12, 8));
}

TEST(OnboardingKit, TextSizesAreLogicalPixelsWhateverTheFontResolution)
{
    // The layout is in logical pixels; text sized in points would grow with the screen's font
    // resolution (a third larger at 96 dpi) and overflow the cards.
    struct Case {
        const char* name;
        QFont font;
        int pixels;
    } cases[] = {
        { "body", OnboardingStyle::systemFont(13), 13 },
        { "half size", OnboardingStyle::systemFont(13.5, QFont::Bold), 14 },
        { "monospaced", OnboardingStyle::monospacedFont(10.5, QFont::Bold), 11 },
        { "serif", OnboardingStyle::serifItalic(28, QFont::DemiBold), 28 },
    };
    QImage dense(10, 10, QImage::Format_ARGB32);
    dense.setDotsPerMeterX(7559); // 192 dpi
    dense.setDotsPerMeterY(7559);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QFontInfo(c.font).pixelSize(), c.pixels);
        // Metrics on the 192-dpi image must equal the default metrics, which holds only for
        // pixel-sized fonts.
        EXPECT_EQ(QFontMetrics(c.font, &dense).height(), QFontMetrics(c.font).height());
    }
    // A heading in rich text keeps its pixel sizes.
    QTextDocument doc;
    doc.setHtml(OnboardingStyle::toHtml(OnboardingStyle::accentTitle(QStringLiteral("Plain "), QStringLiteral("accent."), 28)));
    // Exactly two fragments are expected, plain and accent, each at 28 pixels.
    int fragments = 0;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it, ++fragments)
            EXPECT_EQ(QFontInfo(it.fragment().charFormat().font()).pixelSize(), 28) << it.fragment().text().toStdString();
    EXPECT_EQ(fragments, 2);
}

TEST(OnboardingKit, FeatureCardWithAndWithoutSymbol)
{
    // The first argument names a symbol; an unknown name leaves the card without an icon, while
    // the tile stays 44 by 44 for a known one.
    FeatureCardView card(QStringLiteral("bolt.fill"), QStringLiteral("Live AI"), QStringLiteral("Streams your mic."));
    EXPECT_TRUE(card.hasIcon());
    EXPECT_EQ(card.tile()->size(), QSize(44, 44));
    FeatureCardView missing(QStringLiteral("no.such.symbol"), QStringLiteral("T"), QStringLiteral("B"));
    EXPECT_FALSE(missing.hasIcon());
    // A longer blurb makes the card taller at the same width.
    FeatureCardView longer(QStringLiteral("bolt.fill"), QStringLiteral("Live AI"), QStringLiteral("word ").repeated(60));
    // heightForWidth wraps the blurb, so sixty words make the card taller at 320.
    EXPECT_GT(longer.heightForWidth(320), card.heightForWidth(320));
}

TEST(OnboardingKit, DropZoneTakesOnlyLocalFilesAndPassesTheFirst)
{
    std::vector<QUrl> received;
    FileDropZoneView zone(QStringLiteral("Drop your CV"), QStringLiteral("PDF · DOCX"), [&](const QUrl& u) { received.push_back(u); });
    zone.resize(400, 180);
    EXPECT_TRUE(zone.hasIcon());
    EXPECT_EQ(zone.hintLabel()->text(), QStringLiteral("Drop your CV"));

    // Both lambdas return whether the zone accepted the event.
    auto enter = [&](QMimeData* data) {
        QDragEnterEvent e(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&zone, &e);
        return e.isAccepted();
    };
    auto drop = [&](QMimeData* data) {
        QDropEvent e(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&zone, &e);
        return e.isAccepted();
    };

    // Plain text that looks like a path and a remote URL must both be refused at enter and at
    // drop, with no highlight.
    struct Refused {
        const char* name;
        std::function<void(QMimeData&)> fill;
    } refused[] = {
        { "text", [](QMimeData& m) { m.setText(QStringLiteral("/tmp/cv.pdf")); } },
        { "remote url", [](QMimeData& m) { m.setUrls({ QUrl(QStringLiteral("https://example.org/cv.pdf")) }); } },
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        QMimeData data;
        r.fill(data);
        EXPECT_FALSE(enter(&data));
        EXPECT_FALSE(zone.dashBorder().highlighted);
        EXPECT_FALSE(drop(&data));
    }
    EXPECT_TRUE(received.empty());

    QMimeData files;
    // The remote URL comes first, yet the drop passes a.pdf, the first local file; b.pdf is
    // ignored.
    files.setUrls({ QUrl(QStringLiteral("https://example.org/x")), QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf")),
        QUrl::fromLocalFile(QStringLiteral("/tmp/b.pdf")) });
    EXPECT_TRUE(enter(&files));
    EXPECT_TRUE(zone.dashBorder().highlighted);
    EXPECT_EQ(zone.dashBorder().color, OnboardingStyle::violetBrand());
    // Highlighted, the dashed border is brand violet at width 2; after leaving it returns to width
    // 1.5.
    EXPECT_DOUBLE_EQ(zone.dashBorder().width, 2);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&zone, &leave);
    EXPECT_FALSE(zone.dashBorder().highlighted);
    EXPECT_DOUBLE_EQ(zone.dashBorder().width, 1.5);

    EXPECT_TRUE(enter(&files));
    EXPECT_TRUE(drop(&files));
    // A completed drop clears the highlight as leaving does.
    EXPECT_FALSE(zone.dashBorder().highlighted);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf")));

    // The one border follows the bounds.
    zone.show();
    zone.resize(300, 120);
    // The resize must be delivered before the border is read.
    QCoreApplication::processEvents();
    // The path is inset by one pixel on each side: a zone of 300 × 120 gives (1, 1, 298, 118).
    EXPECT_EQ(zone.dashBorder().path.boundingRect(), QRectF(1, 1, 298, 118));
}

TEST(OnboardingKit, AuroraDotsAreSeededWithinTheirTiersAndStayOnResize)
{
    ManualClock clock;
    AuroraBackgroundView view(nullptr, clock, OnboardingStyle::seededRandom(7));
    // No dots exist until the view has a size and is shown.
    EXPECT_FALSE(view.dotsBuilt());
    view.resize(880, 660);
    view.show();
    ASSERT_EQ(view.dots().size(), size_t(AuroraBackgroundView::kDotCount));

    struct Range {
        double sizeLo, sizeHi, alphaLo, alphaHi, durLo, durHi;
    } ranges[] = { { 1.2, 2.2, 0.13, 0.24, 7, 15 }, { 2.2, 3.2, 0.23, 0.34, 6, 14 }, { 3.6, 4.6, 0.35, 0.46, 5, 13 } };
    int tiersSeen[3] = {};
    for (const auto& d : view.dots()) {
        ASSERT_GE(d.tier, 0);
        ASSERT_LE(d.tier, 2);
        ++tiersSeen[d.tier];
        const Range& r = ranges[d.tier];
        EXPECT_GE(d.size, r.sizeLo - 1e-9);
        EXPECT_LE(d.size, r.sizeHi + 1e-9);
        EXPECT_GE(d.alpha, r.alphaLo - 1e-9);
        EXPECT_LE(d.alpha, r.alphaHi + 1e-9);
        EXPECT_GE(d.floatY.duration, r.durLo);
        EXPECT_LE(d.floatY.duration, r.durHi);
        // Each dot floats toward its tier's drift value.
        EXPECT_DOUBLE_EQ(d.floatY.to, AuroraBackgroundView::kTiers[d.tier].drift);
        EXPECT_TRUE(QRectF(0, 0, 880, 660).contains(d.position));
    }
    // The product is positive only if every tier got at least one dot.
    EXPECT_GT(tiersSeen[0] * tiersSeen[1] * tiersSeen[2], 0);

    const auto before = view.dots().front().position;
    // A resize keeps the same dots rather than scattering new ones.
    view.resize(400, 300);
    EXPECT_EQ(view.dots().size(), size_t(AuroraBackgroundView::kDotCount));
    EXPECT_EQ(view.dots().front().position, before);

    // Same seed, same dots.
    AuroraBackgroundView twin(nullptr, clock, OnboardingStyle::seededRandom(7));
    twin.resize(880, 660);
    twin.show();
    EXPECT_EQ(twin.dots().front().position, before);
}

TEST(OnboardingKit, AnimatedViewsTickOnlyWhileShown)
{
    ManualClock clock;
    QWidget window;
    auto* aurora = new AuroraBackgroundView(&window, clock, OnboardingStyle::seededRandom(1));
    auto* particles = new ParticleView(&window, clock, OnboardingStyle::seededRandom(2));
    aurora->resize(200, 150);
    particles->resize(300, 200);
    // Neither view ticks before its window is shown.
    EXPECT_FALSE(aurora->isTicking());
    EXPECT_FALSE(particles->isTicking());

    window.show();
    EXPECT_TRUE(aurora->isTicking());
    EXPECT_TRUE(particles->isTicking());
    clock.advance(1.0);
    // The four cells' birth rates sum to 26 + 26 + 26 + 14 = 92 per second.
    EXPECT_GT(particles->particles().size(), 50u); // about 92 a second

    window.hide();
    EXPECT_FALSE(aurora->isTicking());
    EXPECT_FALSE(particles->isTicking());
    // Hiding must release the clock's timers, not merely pause drawing.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(OnboardingKit, ParticleCellsAndCentredGlow)
{
    ManualClock clock;
    ParticleView view(nullptr, clock, OnboardingStyle::seededRandom(3));
    const QColor order[] = { OnboardingStyle::violet(), OnboardingStyle::pink(), OnboardingStyle::cyan(),
        OnboardingStyle::violetDeep() };
    ASSERT_EQ(view.cells().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(view.cells()[size_t(i)].color, order[i]);
        // The first three cells are born 26 times a second and the last 14.
        EXPECT_DOUBLE_EQ(view.cells()[size_t(i)].birthRate, i == 3 ? 14 : 26);
    }
    view.resize(600, 400);
    // A 340-pixel square centred in 600 × 400: (600 − 340) / 2 = 130 and (400 − 340) / 2 = 30.
    EXPECT_EQ(view.glowRect(), QRectF(130, 30, 340, 340));
    view.resize(400, 400);
    EXPECT_EQ(view.glowRect().center(), QPointF(200, 200));

    // step advances the particles directly, without the clock.
    view.step(0.5);
    for (const auto& p : view.particles()) {
        EXPECT_GE(p.lifetime, 2.0 - 1e-9);
        EXPECT_LE(p.lifetime, 4.4 + 1e-9);
    }
}

TEST(OnboardingKit, AuroraBackdropIsVioletAtTheTopLeftAndPinkAtTheBottomLeft)
{
    QImage img(880, 660, QImage::Format_RGB32);
    // The image starts black, so any pixel the backdrop leaves unpainted stays black.
    img.fill(Qt::black);
    {
        QPainter p(&img);
        AuroraBackgroundView::paintBackdrop(p, img.size());
    }
    const QColor topLeft = img.pixelColor(20, 20), bottomLeft = img.pixelColor(20, 640);
    // Violet at the top left means blue clearly over red; pink at the bottom left means red over
    // blue.
    EXPECT_GT(topLeft.blue(), topLeft.red() + 40);
    EXPECT_GT(bottomLeft.red(), bottomLeft.blue());
    // Opaque everywhere: the first gradient covers the whole view.
    EXPECT_NE(img.pixelColor(440, 330), QColor(Qt::black));
}

TEST(OnboardingKit, HeadingAccentKeepsItsSerifFaceAndTheGlowFadesToNothingWhole)
{
    // Rich text keeps a family name, never a style hint: the accent names its serif face.
    const auto spans = OnboardingStyle::accentTitle(QStringLiteral("Plain "), QStringLiteral("accent."), 28);
    QTextDocument doc;
    doc.setHtml(OnboardingStyle::toHtml(spans));
    std::optional<QFont> accent;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().text() == QStringLiteral("accent."))
                accent = it.fragment().charFormat().font();
    ASSERT_TRUE(accent);
    EXPECT_TRUE(accent->italic());
    // A font with only a serif style hint and no family shows which family the system resolves for
    // serif.
    QFont serif;
    serif.setStyleHint(QFont::Serif);
    serif.setFamily(QString());
    EXPECT_EQ(QFontInfo(*accent).family(), QFontInfo(spans[1].font).family());
    // Only where the system's serif differs from the plain span's face can the accent be required
    // to differ from it.
    if (QFontInfo(serif).family() != QFontInfo(spans[0].font).family())
        EXPECT_NE(QFontInfo(*accent).family(), QFontInfo(spans[0].font).family());

    // The preparing glow in its 330-high view: nothing of it at the view's top edge.
    ManualClock clock;
    ParticleView view(nullptr, clock, OnboardingStyle::seededRandom(3));
    view.resize(768, 330);
    // Advances of 0, 0.8 and 0.8 put the glow at 0, 0.8 and 1.6 s.
    for (double t : { 0.0, 0.8, 1.6 }) { // smallest, halfway, largest
        SCOPED_TRACE(t);
        clock.advance(t > 0 ? 0.8 : 0);
        const QImage image = view.grab().toImage();
        // Compares the top-centre pixel with one near the top-left corner, away from the glow, and
        // takes the centre as a pixel the glow must change.
        const QColor edge = image.pixelColor(384, 0), outside = image.pixelColor(2, 0), centre = image.pixelColor(384, 165);
        // Summed blue and red may differ by at most 4, so the glow has faded to nothing by the top
        // edge.
        EXPECT_LE(std::abs(edge.blue() - outside.blue()) + std::abs(edge.red() - outside.red()), 4);
        EXPECT_NE(centre, outside);
    }
}
