/*
 * Turns a stored clip record into what a history card shows, and paints the cards. content derives
 * the badge, symbol, footer and preview text from a record, using the meeting-notes check,
 * markdown stripping and grapheme-bounded truncation. TranscriptCardView::paint and
 * ProcessingCardView::paint then lay out frame, header, wrapped body and footer through the shared
 * helpers here. Card frames and symbols are rendered once into static image caches and copied on
 * later repaints. The processing card's spinner and pulse are pure functions of the phase the
 * caller passes, so animating it needs only repaints with a growing phase.
 */
#include "UI/SearchPanel/TranscriptCard.h"

#include "UI/SymbolCatalog.h"

#include <QFontMetricsF>
#include <QHash>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <cmath>


namespace {

QColor grey(double white, double alpha)
{
    // Both the grey level and the alpha run from 0 to 1.
    return QColor::fromRgbF(float(white), float(white), float(white), float(alpha));
}

// System colours of the dark appearance.
const QColor kPurple(191, 90, 242);
const QColor kTeal(64, 200, 224);
const QColor kGreen(48, 209, 88);
const QColor kOrange(255, 159, 10);
const QColor kControlAccent(10, 132, 255);
const QColor kLabel(255, 255, 255, 217);

QFont systemFont(double pixels, bool semibold = false)
{
    return SearchPanelFonts::system(pixels, semibold);
}

bool isLineSpace(QChar c)
{
    // Whitespace other than line and paragraph breaks (newline, carriage return, U+2028, U+2029),
    // so trimming never removes a break.
    return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028)
        && c != QChar(0x2029);
}

QString trimmedSpaces(const QString& line)
{
    // Trims only such spaces at both ends; a line of nothing but spaces becomes empty.
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && isLineSpace(line[start]))
        ++start;
    while (end > start && isLineSpace(line[end - 1]))
        --end;
    return line.mid(start, end - start);
}

// Lays the text out in at most maxLines lines of the rect's width; the last one ends in an
// ellipsis when text is left over. Returns the height used. Only the start of a long text can show:
// a prefix that more than fills the lines is laid out, the whole text only when it did not.
qreal drawWrapped(QPainter* painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
    int maxLines, bool wholeText = false)
{
    if (text.isEmpty() || maxLines <= 0)
        return 0;
    // The prefix allows 60 code units per line: six lines lay out at most the first 360 units of a
    // longer text.
    const qsizetype prefix = qsizetype(maxLines) * 60;
    const bool cut = !wholeText && text.size() > prefix;
    QString laid = cut ? text.left(prefix) : text;
    // One code unit replaces another, so positions in the layout are also positions in text, which
    // the ellipsis line below relies on.
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator); // QTextLayout breaks lines only there
    QTextLayout layout(laid, font, painter->device());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QFontMetricsF metrics(font, painter->device());
    const qreal lineHeight = metrics.height();
    // At least one line even when the rect is shorter than a line: a 100-pixel rect with 16-pixel
    // lines gives 6, then capped at maxLines.
    const int lines = std::min(maxLines, std::max(1, int(rect.height() / lineHeight)));
    layout.beginLayout();
    qreal y = 0;
    int made = 0;
    bool truncated = false;
    int lastStart = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A line beyond those that fit means text is left over; it is created but never positioned
        // or drawn.
        if (made == lines) {
            truncated = true;
            break;
        }
        line.setLineWidth(rect.width());
        line.setPosition(QPointF(0, y));
        lastStart = line.textStart();
        y += lineHeight;
        ++made;
    }
    layout.endLayout();
    // A cut prefix that used fewer lines than allowed could hide text that would still fit, so the
    // whole text is laid out again; wholeText stops any further recursion.
    if (cut && !truncated) {
        if (made < lines)
            return drawWrapped(painter, rect, text, font, color, maxLines, true);
        truncated = true; // the prefix filled the lines exactly and more text follows
    }
    painter->save();
    painter->setPen(color);
    painter->setFont(font);
    for (int i = 0; i < made; ++i) {
        const QTextLine line = layout.lineAt(i);
        if (i == made - 1 && truncated) {
            // The last line is drawn from the original text instead: up to 200 units from that
            // line's start, with whitespace and breaks collapsed by simplified(), an ellipsis
            // added, then cut to the width.
            const QString rest = text.mid(lastStart, 200).simplified();
            const QString elided = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, rect.width());
            painter->drawText(QPointF(rect.left(), rect.top() + line.y() + metrics.ascent()), elided);
            break;
        }
        line.draw(painter, rect.topLeft());
    }
    painter->restore();
    // Lines drawn times line height, so callers can place what follows underneath.
    return y;
}

void drawSingleLine(QPainter* painter, const QRectF& rect, const QString& text, const QFont& font,
    const QColor& color, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    QFontMetricsF metrics(font, painter->device());
    painter->setFont(font);
    painter->setPen(color);
    // Sets the font and pen on the caller's painter without saving them.
    painter->drawText(rect, align, metrics.elidedText(text, Qt::ElideRight, rect.width()));
}

// The footer as it is drawn: on one line where it fits, else a line for each of its " · " parts.
QStringList footerLines(const QString& footer, const QFontMetricsF& metrics, qreal width)
{
    if (metrics.horizontalAdvance(footer) <= width)
        return { footer };
    // A footer too wide for one line, such as "Enter opens preview · 1,234 characters", is drawn
    // as two lines; empty parts are dropped.
    return footer.split(QStringLiteral(" \u00B7 "), Qt::SkipEmptyParts);
}

void drawSymbol(QPainter* painter, const QRectF& rect, const QString& name, const QColor& tint)
{
    // Cards repaint often and use a handful of symbols: each size and tint is drawn once.
    static QHash<QString, QImage> cache;
    // Without a device the ratio is 1; an 18-pixel rect at ratio 2 asks for a 36-pixel image.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const int pixels = int(std::ceil(rect.height() * ratio));
    const QString key = name + QLatin1Char('/') + QString::number(pixels) + QLatin1Char('/')
        + QString::number(tint.rgba(), 16);
    auto it = cache.constFind(key);
    if (it == cache.constEnd())
        it = cache.insert(key, SymbolCatalog::image(name, pixels, tint));
    const QImage& image = *it;
    if (!image.isNull())
        painter->drawImage(rect, image);
}

// A translucent rounded fill costs over a millisecond per card in the raster engine; the four card
// frames are drawn once per pixel ratio and then copied.
void drawCardFrame(QPainter* painter, const QRectF& rect, const QColor& fill, const QColor& border, qreal borderWidth)
{
    static QHash<QString, QImage> cache;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QString key = QStringLiteral("%1/%2/%3/%4/%5/%6")
                            .arg(fill.rgba(), 0, 16)
                            .arg(border.rgba(), 0, 16)
                            .arg(borderWidth)
                            .arg(rect.width())
                            .arg(rect.height())
                            .arg(ratio);
    auto it = cache.constFind(key);
    if (it == cache.constEnd()) {
        // Sized in device pixels, rounded up, and tagged with the ratio so it draws at the card's
        // logical size.
        QImage image(QSize(int(std::ceil(rect.width() * ratio)), int(std::ceil(rect.height() * ratio))),
            QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Insetting by half the border width keeps the stroke inside the image.
        const qreal inset = borderWidth / 2;
        path.addRoundedRect(QRectF(QPointF(0, 0), rect.size()).adjusted(inset, inset, -inset, -inset), 10, 10);
        p.fillPath(path, fill);
        p.setPen(QPen(border, borderWidth));
        p.drawPath(path);
        p.end();
        it = cache.insert(key, image);
    }
    painter->drawImage(rect.topLeft(), *it);
}

} // namespace

QFont SearchPanelFonts::system(double pixels, bool semibold)
{
    QFont font;
    // The size is given in pixels and turned into points through pointsPerPixel; the family is the
    // application default.
    font.setPointSizeF(pixels * pointsPerPixel);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

namespace SearchPanelPalette {
QColor panelBackground() { return grey(0.08, 0.84); }
QColor panelBorder() { return grey(1, 0.12); }
QColor chromeBackground() { return grey(1, 0.14); }
QColor chromeBorder() { return grey(1, 0.18); }
QColor iconBubbleBackground() { return grey(1, 0.18); }
QColor secondaryText() { return grey(1, 0.82); }
QColor tertiaryText() { return grey(1, 0.64); }
} // namespace SearchPanelPalette

namespace TranscriptCardPalette {
QColor background() { return grey(0.14, 0.92); }
QColor backgroundSelected() { return grey(0.19, 0.96); }
QColor border() { return grey(1.0, 0.10); }
QColor secondaryText() { return grey(1.0, 0.76); }
QColor tertiaryText() { return grey(1.0, 0.60); }
} // namespace TranscriptCardPalette

bool TranscriptCardView::isMeetingNotes(const QString& text)
{
    return text.startsWith(QLatin1String(kMeetingNotesHeading));
}

qint64 TranscriptCardView::graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    // Each step to the next boundary ends one grapheme, so "ab" counts 2 and a letter followed by
    // a combining accent counts 1.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

qint64 TranscriptCardView::characterCount(const ClipRecord& record)
{
    // A record without text content shows its byte size in place of a count.
    if (!record.textContent)
        return record.byteSize;
    return graphemeCount(*record.textContent);
}

TranscriptCardView::Content TranscriptCardView::content(const ClipRecord& record)
{
    Content c;
    const QString text = record.textContent.value_or(QString());
    // Only audio transcripts get the preview hint in the footer and a tool tip; every other record
    // becomes a Text card with just the count as its footer.
    if (record.isAudioTranscript()) {
        const bool notes = isMeetingNotes(text);
        c.badge = notes ? QStringLiteral("Notes") : QStringLiteral("Transcript");
        c.badgeColor = notes ? kPurple : kTeal;
        c.symbol = notes ? QStringLiteral("note.text") : QStringLiteral("waveform");
        c.symbolDescription = notes ? QStringLiteral("Meeting notes") : QStringLiteral("Audio transcript");
        c.symbolTint = c.badgeColor;
        c.footer = QStringLiteral("Enter opens preview · ") + formatCharCount(characterCount(record));
        c.toolTip = QStringLiteral("Enter opens transcript preview");
    } else {
        c.badge = QStringLiteral("Text");
        c.badgeColor = kGreen;
        c.symbol = QStringLiteral("doc.on.clipboard");
        c.symbolDescription = QStringLiteral("Clip");
        c.symbolTint = TranscriptCardPalette::secondaryText();
        c.footer = formatCharCount(characterCount(record));
    }
    if (text.isEmpty())
        c.text = QStringLiteral("[Empty transcript]");
    else
        c.text = previewText(isMeetingNotes(text) ? strippedMarkdown(text) : text);
    c.createdAt = record.createdAt;
    c.pinned = record.isPinned;
    return c;
}

QString TranscriptCardView::strippedMarkdown(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.first().startsWith(QLatin1String(kMeetingNotesHeading)))
        lines.removeFirst();
    QStringList out;
    // Each line loses surrounding spaces, leading hashes, bold markers and backticks, and a dash
    // or star bullet becomes a bullet character: "- **Ship** it" becomes "• Ship it". Lines left
    // empty are dropped.
    for (const QString& raw : lines) {
        QString line = trimmedSpaces(raw);
        qsizetype hashes = 0;
        while (hashes < line.size() && line[hashes] == QLatin1Char('#'))
            ++hashes;
        line.remove(0, hashes);
        if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* ")))
            line.replace(0, 2, QStringLiteral("\u2022 "));
        line.remove(QStringLiteral("**"));
        line.remove(QLatin1Char('`'));
        line = trimmedSpaces(line);
        if (!line.isEmpty())
            out << line;
    }
    return out.join(QLatin1Char('\n'));
}

QString TranscriptCardView::previewText(const QString& text)
{
    // Short texts cannot hold more graphemes than code units.
    if (text.size() <= previewLimit)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype cut = 0;
    // Steps over previewLimit grapheme boundaries; a text that ends sooner is returned whole.
    for (int n = 0; n < previewLimit; ++n) {
        cut = finder.toNextBoundary();
        if (cut == -1)
            return text;
    }
    // A text of exactly previewLimit graphemes has no further boundary and is also returned whole;
    // only a longer one is cut, ending in three dots.
    if (finder.toNextBoundary() == -1)
        return text;
    return text.left(cut) + QStringLiteral("...");
}

QString TranscriptCardView::formatCharCount(qint64 count)
{
    QString number = QLocale().toString(count);
    // An empty locale string falls back to plain digits.
    if (number.isEmpty())
        number = QString::number(count);
    return number + QStringLiteral(" characters");
}

QString TranscriptCardView::formatDate(double createdAt, const QDateTime& now)
{
    // createdAt is in seconds since the epoch and is floored to whole milliseconds.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(createdAt * 1000)));
    const QLocale locale;
    // The time as the locale writes it (12 or 24 hours), as the preview's line has it.
    const QString time = locale.timeFormat(QLocale::ShortFormat);
    if (date.date() == now.date())
        return locale.toString(date, time);
    // The comparison is on full date-times, not days: with the same time of day, six days and one
    // hour ago shows month and day, while six days less one hour ago shows weekday and time.
    const QDateTime sixDaysBefore = now.addDays(-6);
    if (sixDaysBefore.isValid() && date > sixDaysBefore)
        return locale.toString(date, QStringLiteral("ddd ") + time);
    return locale.toString(date, QStringLiteral("MMM d"));
}

void TranscriptCardView::updateSelection(bool selected)
{
    // Selection only swaps the card's look; the accent colour marks the selected card.
    m_look = selected ? CardLook::selected(kControlAccent) : CardLook::unselected(TranscriptCardPalette::border());
}

void TranscriptCardView::paint(QPainter* painter, const QRect& r, const QString& date) const
{
    const Content& c = m_content;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF rect(r);
    drawCardFrame(painter, rect, m_look.background, m_look.border, m_look.borderWidth);

    // With 12-pixel margins, a card spanning x 0 to 220 has right = 208, so the icon sits at 190
    // to 208; a 40-pixel date then spans 146 to 186, leaving the badge at most 146 - 4 - 12 = 130
    // pixels.
    const qreal left = rect.left() + 12;
    const qreal right = rect.right() - 12;
    const QFont badgeFont = systemFont(11, true);
    const QFontMetricsF badgeMetrics(badgeFont, painter->device());
    const QFont dateFont = systemFont(10);
    const QFontMetricsF dateMetrics(dateFont, painter->device());
    // The 18-pixel icon is centred vertically on the badge line.
    const QRectF iconRect(right - 18, rect.top() + 12 + badgeMetrics.height() / 2 - 9, 18, 18);
    drawSymbol(painter, iconRect, c.symbol, c.symbolTint);
    // The date and time are always whole; the badge takes the room left before them.
    const qreal dateWidth = std::ceil(dateMetrics.horizontalAdvance(date)) + 1;
    const QRectF dateRect(iconRect.left() - 4 - dateWidth, rect.top() + 12, dateWidth, badgeMetrics.height());
    // Clamped at zero so a date that takes all the room leaves the badge no width instead of a
    // negative one.
    const qreal badgeWidth = std::min(badgeMetrics.horizontalAdvance(c.badge) + 1, std::max<qreal>(0, dateRect.left() - 4 - left));
    const QRectF badgeRect(left, rect.top() + 12, badgeWidth, badgeMetrics.height());
    drawSingleLine(painter, badgeRect, c.badge, badgeFont, c.badgeColor);
    painter->setFont(dateFont);
    painter->setPen(TranscriptCardPalette::secondaryText());
    painter->drawText(dateRect, Qt::AlignRight | Qt::AlignVCenter, date);

    const QFont footerFont = systemFont(9);
    const QFontMetricsF footerMetrics(footerFont, painter->device());
    const qreal footerLineHeight = footerMetrics.height();
    const qreal footerBottom = rect.bottom() - 12;
    const QRectF pinRect(right - 12, footerBottom - footerLineHeight / 2 - 6, 12, 12);
    // A pin takes 16 pixels off the footer's width: 12 for the symbol and 4 of gap.
    const qreal footerRight = c.pinned ? pinRect.left() - 4 : right;
    const QStringList footer = footerLines(c.footer, footerMetrics, footerRight - left);
    // The footer stacks upward from 12 pixels above the card's bottom, one line height per line;
    // the body takes what lies between 8 pixels under the badge and 4 pixels above the footer, at
    // most six lines.
    const qreal footerTop = footerBottom - footerLineHeight * qreal(footer.size());
    const qreal contentTop = badgeRect.bottom() + 8;
    drawWrapped(painter, QRectF(left, contentTop, right - left, footerTop - 4 - contentTop), c.text, systemFont(12),
        kLabel, 6);

    for (qsizetype i = 0; i < footer.size(); ++i)
        drawSingleLine(painter, QRectF(left, footerTop + footerLineHeight * qreal(i), footerRight - left, footerLineHeight),
            footer[i], footerFont, TranscriptCardPalette::tertiaryText());
    if (c.pinned)
        drawSymbol(painter, pinRect, QStringLiteral("pin.fill"), TranscriptCardPalette::secondaryText());
    painter->restore();
}

QColor ProcessingCardView::accent()
{
    return kOrange;
}

double ProcessingCardView::pulseOpacity(double phase)
{
    // One pulse every 1.8 seconds: the phase folds into a triangle wave of two 0.9 halves, eased
    // by x²(3−2x) and mapped onto 0.35 to 1. Phase 0 gives 0.35, 0.45 gives 0.675, 0.9 gives 1. A
    // negative phase counts as 0.
    const double period = 0.9;
    const double t = std::fmod(std::max(0.0, phase), 2 * period) / period; // 0..2
    const double x = t <= 1 ? t : 2 - t;
    const double eased = x * x * (3 - 2 * x);
    return 0.35 + 0.65 * eased;
}

QColor ProcessingCardView::fadedAccent()
{
    QColor faded = accent();
    faded.setAlphaF(0.45f);
    return faded;
}

void ProcessingCardView::updateSelection(bool selected)
{
    // Unselected, the border is the accent at 45% alpha.
    m_look = selected ? CardLook::selected(accent()) : CardLook::unselected(fadedAccent());
}

void ProcessingCardView::paint(QPainter* painter, const QRect& r, double phase) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF rect(r);
    drawCardFrame(painter, rect, m_look.background, m_look.border, m_look.borderWidth);

    const qreal left = rect.left() + 12;
    const qreal right = rect.right() - 12;
    const QFont badgeFont = systemFont(11, true);
    const QFontMetricsF badgeMetrics(badgeFont, painter->device());
    // Leaves 20 pixels at the right for the spinner.
    const QRectF badgeRect(left, rect.top() + 12, right - left - 20, badgeMetrics.height());
    drawSingleLine(painter, badgeRect, QStringLiteral("Processing"), badgeFont, accent());

    // Spinner: a three-quarter arc turning once a second.
    const QRectF spinnerRect(right - 16 + 2, badgeRect.center().y() - 8 + 2, 12, 12);
    painter->setPen(QPen(accent(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are in sixteenths of a degree and grow anticlockwise, so the negated start
    // turns the 270-degree arc clockwise, one turn per unit of phase.
    const int startAngle = int(-std::fmod(phase, 1.0) * 360 * 16);
    painter->drawArc(spinnerRect, startAngle, 270 * 16);

    const QRectF waveRect(left, badgeRect.bottom() + 16, 30, 26);
    // The opacity is scaled for the waveform only and divided back afterwards; the factor never
    // falls below 0.35, so the division is never by zero.
    painter->setOpacity(painter->opacity() * pulseOpacity(phase));
    drawSymbol(painter, QRectF(waveRect.left(), waveRect.top(), 26, 26), QStringLiteral("waveform"), accent());
    painter->setOpacity(painter->opacity() / pulseOpacity(phase));

    const qreal titleTop = waveRect.bottom() + 10;
    const qreal titleHeight = drawWrapped(painter, QRectF(left, titleTop, right - left, 60),
        QStringLiteral("Transcribing your recording\u2026"), systemFont(12.5, true), kLabel, 2);

    const QFont footerFont = systemFont(9);
    const QFontMetricsF footerMetrics(footerFont, painter->device());
    const qreal footerTop = rect.bottom() - 12 - footerMetrics.height();
    // The body starts 5 pixels below the height the title really used, one or two lines.
    const qreal bodyTop = titleTop + titleHeight + 5;
    drawWrapped(painter, QRectF(left, bodyTop, right - left, footerTop - 4 - bodyTop),
        QStringLiteral("Speaker-labelled transcript and AI meeting notes are on the way."), systemFont(11),
        TranscriptCardPalette::secondaryText(), 3);
    drawSingleLine(painter, QRectF(left, footerTop, right - left, footerMetrics.height()),
        QStringLiteral("Will appear right here when ready"), footerFont, TranscriptCardPalette::tertiaryText());
    painter->restore();
}
