/*
 * Shows one record in a popup frame. It has a title that depends on whether the text is meeting
 * notes, a line with the id, date, time and character count, a read-only text browser that starts
 * with a loading message, and Paste and Copy buttons. Return or Enter emits pasteRequested, and
 * only http and https links clicked in the text are opened. The frame paints its own rounded fill,
 * and without compositing a window mask cuts the corners instead. placement() works out the
 * geometry from the anchor card and a rectangle to keep clear, and showOver() applies it on the
 * anchor's screen.
 */
#include "UI/SearchPanel/TranscriptPreview.h"

#include "UI/SearchPanel/TranscriptCard.h"
#include "UI/DarkControls.h"
#include "UI/RoundedWindow.h"
#include "UI/SymbolCatalog.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cmath>


namespace {

// This radius is used both for painting and for the mask, so the two outlines match.
constexpr double cornerRadius = 10;

QPushButton* makePreviewButton(const QString& title, const QString& symbolName, const QString& toolTip, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    // Pixels are turned into points: 12 px times 0.75 gives 9 pt.
    font.setPointSizeF(12 * SearchPanelFonts::pointsPerPixel);
    button->setFont(font);
    button->setToolTip(toolTip);
    button->setAccessibleName(title);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(SymbolCatalog::icon(symbolName, Qt::white));
    DarkControls::applyButton(*button);
    return button;
}

// The locale's date with its month abbreviated and no weekday ("Nov 14, 2023"): the long format
// less the weekday, its month name shortened.
QString mediumDate(const QDateTime& time)
{
    const QLocale locale;
    QString format = locale.dateFormat(QLocale::LongFormat);
    // This removes "dddd" together with a following comma or period and any spaces; for example,
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and then "MMM d, yyyy".
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Trimming drops the spaces that are left when the weekday stood at the end of the format.
    return locale.toString(time.date(), format.trimmed());
}

} // namespace

TranscriptPreview::TranscriptPreview(const ClipRecord& record, QWidget* parent)
    : QFrame(parent, Qt::Popup)
    , m_translucent(RoundedWindow::composited())
    , m_record(record)
{
    setObjectName(QStringLiteral("TranscriptPreview"));
    // The widget deletes itself on close, so no pointer to it may be used after it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_WindowPropagation);
    // The background is translucent only when compositing is available; otherwise resizeEvent
    // applies a mask.
    setAttribute(Qt::WA_TranslucentBackground, m_translucent);
    setFrameShape(QFrame::NoFrame);
    setFixedSize(previewWidth, previewHeight);

    m_title = new QLabel(title(), this);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(14 * SearchPanelFonts::pointsPerPixel);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);

    // The static overload builds the text from the record; the other metaLine() later reads it
    // back from this label.
    m_meta = new QLabel(metaLine(record), this);
    QFont metaFont = m_meta->font();
    metaFont.setPointSizeF(11 * SearchPanelFonts::pointsPerPixel);
    m_meta->setFont(metaFont);
    QPalette metaPalette = m_meta->palette();
    metaPalette.setColor(QPalette::WindowText, SearchPanelPalette::secondaryText());
    m_meta->setPalette(metaPalette);

    m_text = new QTextBrowser(this);
    // With link opening off, clicks do not navigate the browser; anchorClicked hands them to
    // openLinkIfWeb instead.
    m_text->setOpenLinks(false);
    m_text->setOpenExternalLinks(false);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setLineWrapMode(QTextEdit::WidgetWidth);
    m_text->document()->setDocumentMargin(8);
    QFont textFont = m_text->font();
    textFont.setPointSizeF(13 * SearchPanelFonts::pointsPerPixel);
    m_text->document()->setDefaultFont(textFont);
    m_text->viewport()->setAutoFillBackground(false);
    QPalette textPalette = m_text->palette(); // light text on the popover's fill (a style sheet slows long texts)
    textPalette.setColor(QPalette::Base, Qt::transparent);
    textPalette.setColor(QPalette::Text, QColor(255, 255, 255, 235));
    m_text->setPalette(textPalette);
    DarkControls::applyScrollBars(*m_text);
    m_text->setPlainText(QStringLiteral("Loading transcript..."));
    connect(m_text, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openLinkIfWeb(url); });

    m_paste = makePreviewButton(QStringLiteral("Paste"), QStringLiteral("doc.on.clipboard"),
        QStringLiteral("Paste this transcript into the previous app"), this);
    m_copy = makePreviewButton(QStringLiteral("Copy"), QStringLiteral("doc.on.doc"),
        QStringLiteral("Copy this transcript"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(0);
    layout->addWidget(m_title);
    layout->addSpacing(3);
    layout->addWidget(m_meta);
    layout->addSpacing(12);
    auto* textRow = new QHBoxLayout();
    textRow->setContentsMargins(-6, 0, -6, 0);
    textRow->addWidget(m_text);
    // A stretch of 1 gives the text browser all the extra height.
    layout->addLayout(textRow, 1);
    layout->addSpacing(12);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addWidget(m_paste);
    buttons->addWidget(m_copy);
    buttons->addStretch();
    layout->addLayout(buttons);
}

void TranscriptPreview::keyPressEvent(QKeyEvent* event)
{
    // The keypad flag is masked out, so Enter on the keypad counts as plain Enter.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
        event->accept();
        // The argument is true only when Shift is held.
        Q_EMIT pasteRequested(mods == Qt::ShiftModifier);
        return;
    }
    // Other keys, and Return with other modifiers such as Ctrl, go to the default handling.
    QFrame::keyPressEvent(event);
}

void TranscriptPreview::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px stroke on pixel centres inside the widget.
    const QPainterPath shape = RoundedWindow::shape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius);
    p.fillPath(shape, QColor(38, 38, 40));
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    p.drawPath(shape);
}

void TranscriptPreview::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    if (!m_translucent)
        RoundedWindow::applyMask(*this, cornerRadius);
}

bool TranscriptPreview::isMeetingNotes() const
{
    // A record without text is checked as an empty string.
    return TranscriptCardView::isMeetingNotes(m_record.textContent.value_or(QString()));
}

QString TranscriptPreview::title() const
{
    return isMeetingNotes() ? QStringLiteral("Meeting Notes") : QStringLiteral("Audio Transcript");
}

QString TranscriptPreview::metaLine() const
{
    return m_meta->text();
}

QString TranscriptPreview::metaLine(const ClipRecord& record)
{
    const QString separator = QStringLiteral("  \u2022  ");
    // createdAt is in seconds and is floored to whole milliseconds; for example, 1.9996 s becomes
    // 1999 ms.
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(record.createdAt * 1000)));
    // A record without an id is shown as "#0".
    return QLatin1Char('#') + QString::number(record.id.value_or(0)) + separator
        + mediumDate(created) + QLatin1Char(' ') + QLocale().toString(created.time(), QLocale::ShortFormat) + separator
        + formatCharacterCount(TranscriptCardView::characterCount(record));
}

QString TranscriptPreview::formatCharacterCount(qint64 count)
{
    return TranscriptCardView::formatCharCount(count);
}

// The result is false for any other scheme, and also when the system fails to open the URL.
bool TranscriptPreview::openLinkIfWeb(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return QDesktopServices::openUrl(url);
}

QRect TranscriptPreview::placement(const QRect& anchor, const QRect& keepClear, const QRect& screen)
{
    constexpr int gap = 6;
    // An empty keepClear is ignored; otherwise the popup goes above whichever of the two
    // rectangles is higher.
    const int above = keepClear.isEmpty() ? anchor.top() : std::min(anchor.top(), keepClear.top());
    int x = anchor.center().x() - previewWidth / 2;
    // Without a screen, the popup is placed centred above with no clamping.
    if (screen.isEmpty())
        return QRect(x, above - gap - previewHeight, previewWidth, previewHeight);
    const int roomAbove = above - gap - screen.top();
    if (roomAbove < minimumHeight && !keepClear.isEmpty()) {
        // Too short a room above (a large scale): beside the card, over its neighbours, below the
        // field, narrower where the screen has less room on that side.
        const int top = std::max(anchor.top(), keepClear.bottom() + 1 + gap);
        const int height = std::min(int(previewHeight), screen.bottom() + 1 - top);
        const int right = std::min(int(previewWidth), screen.right() + 1 - (anchor.right() + 1 + gap));
        const int left = std::min(int(previewWidth), anchor.left() - gap - screen.left());
        // Each side is capped at previewWidth and the wider one wins; for example, with 200 px
        // free on the right and 450 px on the left, the left side is used.
        const int width = std::max(right, left);
        if (width >= minimumWidth && height >= minimumHeight)
            return right >= left ? QRect(anchor.right() + 1 + gap, top, width, height)
                                 : QRect(anchor.left() - gap - width, top, width, height);
    }
    // When the room above is under minimumHeight, the height stays at minimumHeight and the top is
    // clamped to the screen, so the popup may cover the anchor.
    const int height = std::clamp(roomAbove, int(minimumHeight), int(previewHeight));
    // On a screen narrower than the popup, x falls back to the screen's left edge.
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - previewWidth));
    return QRect(x, std::max(above - gap - height, screen.top()), previewWidth, height);
}

void TranscriptPreview::showOver(const QRect& anchor, const QRect& keepClear)
{
    // The screen under the anchor's centre is used, then the primary screen; if neither exists, an
    // empty rectangle selects the unclamped placement.
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect place = placement(anchor, keepClear, screen ? screen->geometry() : QRect());
    // This size replaces the fixed size set in the constructor.
    setFixedSize(place.size());
    move(place.topLeft());
    show();
}
