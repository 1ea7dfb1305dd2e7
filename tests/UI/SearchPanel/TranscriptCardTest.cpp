/*
 * Checks the transcript card away from the desktop: its static text helpers, its date formatting,
 * painting into images and the item and model wiring. The helpers of TranscriptCardView
 * (previewText, strippedMarkdown, content, formatCharCount, formatDate) are each compared against
 * a table of cases. Painting is checked by rendering into a QImage and scanning its pixels. The
 * default QLocale is process-wide, so the tests that format dates set it, through EnglishLocale or
 * directly, and put back the C locale afterwards.
 */
#include "UI/SearchPanel/TranscriptCard.h"
#include "UI/SearchPanel/TranscriptPreview.h"
#include "UI/SearchPanel/TranscriptCardList.h"

#include "ManualClock.h"

#include <QImage>
#include <QLocale>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// A time as US English writes it: newer locale data (Qt 6.8) has a narrow no-break space before AM
// and PM where older data has a space.
QString usTime(const char* text)
{
    // Takes the character just before the AM/PM marker in the locale's short time format and uses
    // it in place of the space in the given text. For example, with a format ending in a narrow
    // no-break space and a, "8:42 PM" gets that character before PM. A format with no a, or with a
    // at index 0, leaves the text unchanged, as do texts without AM or PM, such as "20:42".
    const QString format = QLocale(QLocale::English, QLocale::UnitedStates).timeFormat(QLocale::ShortFormat);
    const qsizetype ap = format.indexOf(QLatin1Char('a'), 0, Qt::CaseInsensitive);
    QString result = QString::fromLatin1(text);
    if (ap > 0)
        for (const char* half : { " AM", " PM" })
            result.replace(QLatin1String(half), format[ap - 1] + QString::fromLatin1(half + 1));
    return result;
}

// Sets US English as the default locale for the guard's lifetime and restores C when it is
// destroyed, which also happens when an ASSERT returns early.
struct EnglishLocale {
    EnglishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~EnglishLocale() { QLocale::setDefault(QLocale::c()); }
};

// Builds a record with id 7. byteSize is the UTF-8 length of the text, or 99 when there is no
// text; for example, "Grüße aus Köln" is 14 characters but 17 bytes.
ClipRecord record(std::optional<QString> text, const QString& source = QString::fromLatin1(kVoiceSourceApp))
{
    ClipRecord r;
    r.id = 7;
    r.textContent = std::move(text);
    r.sourceApp = source;
    r.byteSize = r.textContent ? r.textContent->toUtf8().size() : 99;
    return r;
}

} // namespace

// Cases sit on both sides of the 600 limit in each encoding: 600 accented letters take 1200 code
// units and 600 faces take 1200, yet neither is cut. A cut keeps 600 characters and adds three
// dots, and each lone surrogate counts as one character.
TEST(TranscriptCard, PreviewTextCutsAt600UserPerceivedCharacters)
{
    const QString accented = QStringLiteral("e\u0301"); // one character, two code units
    const QString face = QStringLiteral("\U0001F600");   // one character, a surrogate pair
    struct Case {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        { "600 plain", QString(600, QLatin1Char('x')), QString(600, QLatin1Char('x')) },
        { "601 plain", QString(601, QLatin1Char('x')), QString(600, QLatin1Char('x')) + "..." },
        { "600 combining", accented.repeated(600), accented.repeated(600) },
        { "601 combining", accented.repeated(601), accented.repeated(600) + "..." },
        { "601 pairs", face.repeated(601), face.repeated(600) + "..." },
        { "lone surrogates", QString(700, QChar(0xD800)), QString(600, QChar(0xD800)) + "..." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptCardView::previewText(c.text), c.expected);
    }
}

// The table fixes the rules: a first line starting with "# Meeting Notes" is dropped whole, while
// later headings and "#word" lose only their hashes. List markers after any indentation become a
// bullet, with the spacing after the marker kept. Bold and code marks go, and trailing spaces and
// blank lines are trimmed.
TEST(TranscriptCard, StrippedMarkdown)
{
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        { "# Meeting Notes", "" },
        { "# Meeting Notes of Monday\nBody", "Body" },
        { "# Meeting Notes\n## Decisions\n- use **Qt** and `C++`\n   * spaced item   \n#word\n\n",
            "Decisions\n\u2022 use Qt and C++\n\u2022 spaced item\nword" },
        { "Intro\n# Meeting Notes", "Intro\nMeeting Notes" },
        { "\t-  double space", "\u2022  double space" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(TranscriptCardView::strippedMarkdown(c.text), c.expected);
    }
}

// A voice-source record becomes Notes when its first line is the notes heading, and otherwise
// Transcript; its footer counts characters, not bytes (14 for the German text, whose byteSize is
// 17). Other sources show Text, with no tooltip, even under a notes heading; without text, their
// footer falls back to byteSize, hence 99.
TEST(TranscriptCard, ContentByKindOfRecord)
{
    EnglishLocale english;
    struct Case {
        const char* name;
        ClipRecord record;
        QString badge;
        QString symbol;
        QString text;
        QString footer;
        QString toolTip;
    } cases[] = {
        { "transcript", record(QStringLiteral("Grüße aus Köln")), "Transcript", "waveform", "Grüße aus Köln",
            "Enter opens preview · 14 characters", "Enter opens transcript preview" },
        { "notes", record(QStringLiteral("# Meeting Notes\n- item")), "Notes", "note.text", "\u2022 item",
            "Enter opens preview · 22 characters", "Enter opens transcript preview" },
        { "notes heading only", record(QStringLiteral("# Meeting Notes")), "Notes", "note.text", "",
            "Enter opens preview · 15 characters", "Enter opens transcript preview" },
        { "empty transcript", record(QString()), "Transcript", "waveform", "[Empty transcript]",
            "Enter opens preview · 0 characters", "Enter opens transcript preview" },
        { "text record with notes heading", record(QStringLiteral("# Meeting Notes\nx"), "Editor"), "Text",
            "doc.on.clipboard", "x", "17 characters", "" },
        { "text record without text", record(std::nullopt, "Editor"), "Text", "doc.on.clipboard",
            "[Empty transcript]", "99 characters", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptCardView::Content content = TranscriptCardView::content(c.record);
        EXPECT_EQ(content.badge, c.badge);
        EXPECT_EQ(content.symbol, c.symbol);
        EXPECT_EQ(content.text, c.text);
        EXPECT_EQ(content.footer, c.footer);
        EXPECT_EQ(content.toolTip, c.toolTip);
    }
    // The plural is used even for 1, and thousands are grouped by the locale, here with a comma
    // under US English.
    EXPECT_EQ(TranscriptCardView::formatCharCount(1), QStringLiteral("1 characters"));
    EXPECT_EQ(TranscriptCardView::formatCharCount(1234), QStringLiteral("1,234 characters"));
}

TEST(TranscriptCard, DateFormatAgainstAnInjectedNow)
{
    EnglishLocale english;
    // With now at 15:30, a record 30 seconds after midnight shows only its time, to the minute.
    const QDateTime now(QDate(2026, 3, 18), QTime(15, 30, 0)); // a Wednesday, local time
    const double nowSeconds = double(now.toSecsSinceEpoch());
    const double sixDays = double(now.addDays(-6).toSecsSinceEpoch());
    struct Case {
        const char* name;
        double createdAt;
        QString expected;
    } cases[] = {
        { "just after midnight today", double(QDateTime(now.date(), QTime(0, 0, 30)).toSecsSinceEpoch()), usTime("12:00 AM") },
        { "exactly six days before", sixDays, "Mar 12" },
        { "a second later", sixDays + 1, usTime("Thu 3:30 PM") },
        { "tomorrow", nowSeconds + 86'400, usTime("Thu 3:30 PM") },
        { "last year", double(QDateTime(QDate(2025, 12, 1), QTime(9, 0)).toSecsSinceEpoch()), "Dec 1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptCardView::formatDate(c.createdAt, now), c.expected);
    }
}

// A card's time is written as the preview's line writes it, in the locale's 12 or 24 hours.
TEST(TranscriptCard, TheCardsTimeIsThePreviewsInEveryLocale)
{
    const QDateTime now(QDate(2026, 3, 18), QTime(21, 0, 0));
    ClipRecord r = record(QStringLiteral("words"));
    r.createdAt = double(QDateTime(now.date(), QTime(20, 42, 41)).toSecsSinceEpoch());
    // The same record is formatted under three locales, and each expected time passes through
    // usTime so the check holds under old and new locale data.
    const struct {
        QLocale locale;
        const char* today;
    } cases[] = {
        { QLocale(QLocale::English, QLocale::UnitedStates), "8:42 PM" },
        { QLocale(QLocale::German, QLocale::Germany), "20:42" },
        { QLocale(QLocale::English, QLocale::UnitedKingdom), "20:42" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        const QString card = TranscriptCardView::formatDate(r.createdAt, now);
        EXPECT_EQ(card, usTime(c.today));
        // The card's time must sit inside the preview's meta line between one space and two
        // spaces.
        EXPECT_TRUE(TranscriptPreview::metaLine(r).contains(QLatin1Char(' ') + card + QStringLiteral("  "))) << TranscriptPreview::metaLine(r).toStdString();
        // A record one day later reads as weekday plus time, and the time part must equal today's
        // form.
        EXPECT_TRUE(TranscriptCardView::formatDate(r.createdAt + 86'400, now).endsWith(QLatin1Char(' ') + card));
    }
    // Restores the C default, because this test sets the locale directly without a guard.
    QLocale::setDefault(QLocale::c());
}

TEST(TranscriptCard, PaintsAnyTextWithoutCrashing)
{
    ManualClock clock;
    TranscriptCardModel model;
    std::vector<ClipRecord> records;
    // The texts are empty, a million characters, 50 lone low surrogates, and a notes text with
    // bold marks; all of them are pinned.
    for (const QString& text : { QString(), QString(1'000'000, QLatin1Char('w')), QString(50, QChar(0xDC00)),
             QStringLiteral("# Meeting Notes\n**x**") }) {
        records.push_back(record(text));
        records.back().isPinned = true;
    }
    model.setResults(records, int(records.size()));
    // The processing card takes row 0, so the records move down one row.
    model.setShowsProcessingCard(true);
    TranscriptCardDelegate delegate(clock);
    QImage image(TranscriptCardView::width, TranscriptCardView::height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, TranscriptCardView::width, TranscriptCardView::height);
    for (int row = 0; row < model.rowCount(); ++row) {
        // Alternates selection so that both the selected and the unselected paint paths run.
        option.state = row % 2 ? QStyle::State_Selected : QStyle::State_None;
        delegate.paint(&painter, option, model.index(row));
    }
    painter.end();
    // Row 0 is the processing card, which has no record.
    EXPECT_EQ(model.clipRecord(0), nullptr);
    // Row 2 is the million-character record, whose display text is cut to 600 characters plus
    // three dots: 603.
    EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString().size(), 603);
}

TEST(TranscriptCard, LineFeedsInTheTextStartNewLines)
{
    // Bands of rows with ink in the card's text area, between the badge line and the footer.
    const auto textBands = [](const QString& text) {
        QImage image(TranscriptCardView::width, TranscriptCardView::height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        TranscriptCardView card;
        card.configure(record(text));
        card.paint(&painter, image.rect(), QStringLiteral("now"));
        painter.end();
        // The background is sampled at a point assumed to be free of ink; any other pixel colour
        // in the scanned area counts as ink.
        const QRgb background = image.pixel(TranscriptCardView::width - 20, 120);
        int bands = 0;
        bool inBand = false;
        // Scans rows 40 to height-40 across the card, less 14 px on each side, and counts each
        // change from a row without ink to a row with ink as one band.
        for (int y = 40; y < TranscriptCardView::height - 40; ++y) {
            bool ink = false;
            for (int x = 14; x < TranscriptCardView::width - 14 && !ink; ++x)
                ink = image.pixel(x, y) != background;
            bands += ink && !inBand;
            inBand = ink;
        }
        return bands;
    };
    // A space keeps one line, and each line feed adds a line.
    EXPECT_EQ(textBands(QStringLiteral("Summary Done")), 1);
    EXPECT_EQ(textBands(QStringLiteral("Summary\nDone")), 2);
    EXPECT_EQ(textBands(QStringLiteral("Summary\nDone\n\u2022 Speaker 2")), 3);
}

TEST(TranscriptCard, ItemsMirrorTheRowsSelectionAndAReusedItemShowsOnlyItsNewRecord)
{
    ClipRecord pinned = record(QStringLiteral("first"));
    pinned.isPinned = true;
    TranscriptCardItem item;
    item.configure(pinned);
    // Configuring a reused item must replace all of its shown content, so the pin from the first
    // record must not remain.
    item.configure(record(QStringLiteral("second")));
    EXPECT_FALSE(item.view().shownContent().pinned);
    EXPECT_EQ(item.view().shownContent().text, QStringLiteral("second"));

    // The top edge in the middle of the card is border in every look.
    const auto edge = [](const auto& paint) {
        QImage image(TranscriptCardView::width, TranscriptCardView::height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        paint(painter, image.rect());
        painter.end();
        // Samples the middle of the top edge, where the border is drawn.
        return image.pixel(TranscriptCardView::width / 2, 0);
    };
    const auto transcriptEdge = [&](bool selected) {
        item.setSelected(selected);
        return edge([&](QPainter& p, const QRect& r) { item.view().paint(&p, r, QStringLiteral("now")); });
    };
    const QRgb unselected = transcriptEdge(false);
    // Selection changes the border, and deselecting restores exactly the unselected colour.
    EXPECT_NE(transcriptEdge(true), unselected);
    EXPECT_TRUE(item.isSelected());
    EXPECT_EQ(transcriptEdge(false), unselected);

    ProcessingCardItem processing;
    const auto processingEdge = [&](bool selected) {
        processing.setSelected(selected);
        return edge([&](QPainter& p, const QRect& r) { processing.view().paint(&p, r, 0); });
    };
    const QRgb processingUnselected = processingEdge(false);
    EXPECT_NE(processingEdge(true), processingUnselected);
    EXPECT_NE(processingUnselected, unselected); // the faded orange border

    TranscriptCardModel model;
    model.setResults({ record(QStringLiteral("a")) }, 1);
    // With the processing card shown, row 0 is the processing item and row 1 is the record's
    // transcript item.
    model.setShowsProcessingCard(true);
    EXPECT_EQ(model.data(model.index(0), TranscriptCardModel::ItemIdentifierRole).toString(),
        QLatin1String(ProcessingCardItem::identifier));
    EXPECT_EQ(model.data(model.index(1), TranscriptCardModel::ItemIdentifierRole).toString(),
        QLatin1String(TranscriptCardItem::identifier));
}
