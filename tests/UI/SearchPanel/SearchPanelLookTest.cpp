// What the history panel draws, read from grabs of its real widgets.
#include "SearchPanelTestSupport.h"

#include "UI/SearchPanel/TranscriptPreview.h"

#include <QImage>
#include <QLocale>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct EnglishLocale {
    EnglishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~EnglishLocale() { QLocale::setDefault(QLocale::c()); }
};

// The columns of the band that hold light grey ink (the date's colour; the badge is tinted).
std::pair<int, int> greyInk(const QImage& image, const QRect& band)
{
    int first = -1, last = -1;
    for (int x = band.left(); x <= band.right(); ++x)
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (c.value() > 110 && c.saturation() < 30) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    return { first, last };
}

} // namespace

// A card's date and time show whole, the widest of them too, beside the longest badge.
TEST(SearchPanelLook, ACardShowsItsDateAndTimeWhole)
{
    EnglishLocale english;
    PanelFixture f;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(qint64(f.clock.now()));
    const double createdAt = double(QDateTime(now.date().addDays(-3), QTime(12, 46)).toSecsSinceEpoch());
    f.insert(QStringLiteral("a transcript from earlier this week"), createdAt);
    f.show(1);
    TranscriptCardListView* view = f.panel->collectionView();
    view->layoutNow();
    const QRect card = view->cardRect(f.panel->model()->index(0));
    const QImage shot = view->viewport()->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();

    const QString date = TranscriptCardView::formatDate(createdAt, now);
    ASSERT_TRUE(date.endsWith(QStringLiteral("PM"))) << date.toStdString();
    const QFontMetricsF metrics(SearchPanelFonts::system(10));
    // The badge line, from the badge to the icon.
    const QRect band(int((card.left() + 12) * ratio), int((card.top() + 12) * ratio), int((card.width() - 24 - 18) * ratio),
        int(QFontMetrics(SearchPanelFonts::system(11, true)).height() * ratio));
    const auto [first, last] = greyInk(shot, band);
    ASSERT_GE(first, 0) << "no date drawn";
    EXPECT_GE((last - first + 1) / ratio, metrics.horizontalAdvance(date) - 3) << "the date is cut: " << date.toStdString();
}

// A card's footer shows whole, pinned or not: where the card has no room for it on one line, each
// of its parts takes a line of its own. Measured as ink: the footer's lines are, together, as wide
// as its words.
TEST(SearchPanelLook, ACardsFooterShowsWhole)
{
    EnglishLocale english;
    PanelFixture f;
    const qint64 pinned = f.insert(QStringLiteral("a pinned transcript. ").repeated(60), 1'700'000'100.0);
    f.store->pinClip(pinned);
    f.insert(QStringLiteral("Forty-nine characters of a memo said just now ok."), 1'700'000'200.0);
    f.show(2);
    TranscriptCardListView* view = f.panel->collectionView();
    view->layoutNow();
    const QImage shot = view->viewport()->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    const QFontMetricsF metrics(SearchPanelFonts::system(9));
    for (int row = 0; row < 2; ++row) {
        const ClipRecord* record = f.panel->model()->clipRecord(row);
        ASSERT_NE(record, nullptr);
        const QString footer = TranscriptCardView::content(*record).footer;
        SCOPED_TRACE(footer.toStdString());
        // The lower part of the card, below any text, up to the pin mark.
        const QRect card = view->cardRect(f.panel->model()->index(row));
        const int right = card.right() - 12 - (record->isPinned ? 16 : 0);
        const QRect band(int((card.left() + 12) * ratio), int((card.top() + card.height() * 0.62) * ratio),
            int((right - card.left() - 12) * ratio), int((card.height() * 0.38 - 6) * ratio));
        qreal inked = 0;
        int lines = 0;
        for (int y = band.top(); y <= band.bottom();) {
            const auto [first, last] = greyInk(shot, QRect(band.left(), y, band.width(), 1));
            if (first < 0) {
                ++y;
                continue;
            }
            // One line of text: the rows with ink from here on, and the widest of them.
            int lineFirst = first, lineLast = last;
            for (; y <= band.bottom(); ++y) {
                const auto [f2, l2] = greyInk(shot, QRect(band.left(), y, band.width(), 1));
                if (f2 < 0)
                    break;
                lineFirst = std::min(lineFirst, f2);
                lineLast = std::max(lineLast, l2);
            }
            inked += (lineLast - lineFirst + 1) / ratio;
            ++lines;
        }
        ASSERT_GE(lines, 1) << "no footer drawn";
        const qreal words = metrics.horizontalAdvance(QString(footer).remove(QStringLiteral(" \u00B7 ")));
        EXPECT_GE(inked, words - 3 * lines) << lines << " lines, " << inked << " px of ink for " << words << " px of words";
    }
}

// The card's context menu is drawn in the panel's dark style.
TEST(SearchPanelLook, TheContextMenuIsDark)
{
    PanelFixture f(1);
    f.show(1);
    TranscriptCardListView* view = f.panel->collectionView();
    view->layoutNow();
    std::unique_ptr<QMenu> menu(f.panel->contextMenu(view->cardRect(f.panel->model()->index(0)).center()));
    ASSERT_TRUE(menu);
    menu->ensurePolished();
    menu->adjustSize();
    const QImage image = menu->grab().toImage();
    int light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            light += qGray(image.pixel(x, y)) > 140 && qGray(image.pixel(x, y)) == qRed(image.pixel(x, y));
    // Only the titles' strokes are light: far fewer pixels than a light background.
    EXPECT_LT(light, image.width() * image.height() / 5) << "a light menu on the dark panel";
    EXPECT_LE(qGray(image.pixel(image.width() - 4, image.height() / 2)), 80);
}

// The empty-history sentence takes the width of the row: one line where it fits.
TEST(SearchPanelLook, TheEmptyStateSentenceStaysOnOneLineWhereItFits)
{
    PanelFixture f;
    f.show(0);
    QLabel* label = f.panel->emptyStateLabel();
    ASSERT_TRUE(TestWait::until([&] { return label->isVisible(); }));
    const int room = f.panel->collectionView()->width() - 48;
    const int needed = label->fontMetrics().horizontalAdvance(label->text());
    ASSERT_LE(needed, room) << "the panel is too narrow for the sentence";
    EXPECT_GE(label->contentsRect().width(), needed) << "the sentence wraps in a panel that has room for it";
}

// The preview is a dark popover with a visible edge, not a black box.
TEST(SearchPanelLook, ThePreviewHasAnEdgeAndTheDarkPopoverFill)
{
    PanelFixture f(1);
    f.show(1);
    f.panel->collectionView()->layoutNow();
    f.panel->handleSingleClick(f.panel->collectionView()->cardRect(f.panel->model()->index(0)).center());
    TranscriptPreview* preview = f.panel->transcriptPreview();
    ASSERT_TRUE(preview);
    const QImage image = preview->grab().toImage();
    const int fill = qGray(image.pixel(image.width() / 2, 8));
    const int edge = qGray(image.pixel(image.width() / 2, 0));
    EXPECT_GT(fill, 25) << "a black box";
    EXPECT_LT(fill, 80) << "not the dark popover";
    EXPECT_GT(edge, fill + 15) << "no visible edge";
    // Its text reads light on the dark fill.
    ASSERT_TRUE(TestWait::until([&] { return preview->textView()->toPlainText().startsWith(QStringLiteral("transcript number 0")); }));
    const QImage text = preview->textView()->viewport()->grab().toImage();
    int lightest = 0;
    for (int y = 0; y < text.height(); ++y)
        for (int x = 0; x < text.width(); ++x)
            lightest = std::max(lightest, qGray(text.pixel(x, y)));
    EXPECT_GT(lightest, 150) << "dark text on the dark preview";
    for (QPushButton* button : { preview->pasteButton(), preview->copyButton() }) {
        const QImage face = button->grab().toImage();
        EXPECT_LE(qGray(face.pixel(3, face.height() / 2)), 140) << button->text().toStdString() << " is light";
    }
}
