/*
 * Builds the floating AI assist panel and one row of its history. The constructor lays out a
 * header with the Answer/History tabs, Copy and close. It then builds an answer page (attachment
 * chip, markdown view, status line and size grip) and a history page (a list and an empty-state
 * label), and exposes these widgets through its accessors. When a compositing manager exists, the
 * background is painted as a rounded translucent shape; otherwise it is painted opaque and cut by
 * a corner mask. Dragging the background moves the window. A history cell fills its labels from an
 * AIAssistEntry in configure and elides them again whenever its width changes.
 */
#include "UI/AIAssist/AIAssistWindow.h"

#include "Platform/X11/X11Connection.h"
#include "UI/AIAssist/AIAssistEntry.h"
#include "UI/FloatingWindows.h"
#include "UI/FocusRingOverlay.h"
#include "UI/RoundedWindow.h"
#include "UI/SymbolCatalog.h"
#include "UI/WindowPresentation.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSizeGrip>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace AIAssistColors {
// Follows the application palette's active highlight, so it changes with the theme; red and green
// are fixed.
QColor accent() { return QApplication::palette().color(QPalette::Active, QPalette::Highlight); }
QColor red() { return QColor(255, 69, 58); }
QColor green() { return QColor(48, 209, 88); }
QColor white(double alpha)
{
    QColor c(Qt::white);
    c.setAlphaF(float(alpha));
    return c;
}
// Builds an rgba() value for style sheets, with the alpha written as a fraction, as that notation
// takes it.
QString css(const QColor& color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}
// Sets the size in pixels rather than points, so the design's sizes do not grow with the font DPI.
QFont font(int pixels, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}
// Plain text, so that prompt or answer text containing markup is shown as typed, on a transparent
// background with no border.
QLabel* label(int pixels, QFont::Weight weight, double alpha, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setFont(font(pixels, weight));
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(css(white(alpha))));
    return l;
}
} // namespace AIAssistColors

using namespace AIAssistColors;

namespace {

QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal) { return AIAssistColors::font(pixels, weight); }

constexpr double cornerRadius = 14;

// Without a compositing manager the window cannot be translucent: it is drawn opaque and its
// corners are cut by a mask. Offscreen, nothing composes either way.
bool translucentWindows() { return !X11Connection::connection() || X11Connection::hasCompositingManager(); }

QPainterPath windowShape(const QRectF& rect) { return RoundedWindow::shape(rect, cornerRadius); }

// Borderless and flat until hovered; the icon and the text share the same 85% white.
QToolButton* inlineButton(const QString& symbol, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(SymbolCatalog::icon(symbol, white(0.85)));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }").arg(css(white(0.85))));
    return b;
}

} // namespace

AIAssistWindow::AIAssistWindow(MarkdownWebView::Engine engine)
    : QWidget(nullptr, FloatingWindows::kind() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_translucent(translucentWindows())
{
    setWindowTitle(QStringLiteral("AI Assist"));
    FloatingWindows::checkMappedPlace(this);
    // Showing the panel does not take the focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Set only with a compositor; without one, paintEvent fills opaque and resizeEvent masks the
    // corners.
    setAttribute(Qt::WA_TranslucentBackground, m_translucent);
    // The default 600×480 is above the 520×400 minimum, so the resize is not clamped.
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);
    WindowPresentation::fitCentred(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header bar: tabs, Copy, close.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(40);
    header->setAttribute(Qt::WA_StyledBackground);
    // The 14px radius matches cornerRadius, so the header's tint follows the window's rounded top
    // corners.
    header->setStyleSheet(QStringLiteral("#header { background: rgba(0,0,0,0.18); border-top-left-radius: 14px; border-top-right-radius: 14px; }"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 0, 12, 0);
    headerLayout->setSpacing(0);
    m_tabs = new QTabBar(header);
    m_tabs->addTab(QStringLiteral("Answer"));
    m_tabs->addTab(QStringLiteral("History"));
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    // Reached by Tab; Left and Right switch between the answer and the history.
    m_tabs->setFocusPolicy(Qt::TabFocus);
    m_tabs->setFont(systemFont(11, QFont::Medium));
    // A dark segmented switch: the platform's light tabs would glare on this window.
    m_tabs->setStyleSheet(QStringLiteral(
        "QTabBar { background: transparent; }"
        "QTabBar::tab { color: rgba(255,255,255,0.75); background: rgba(255,255,255,0.08); border: 1px solid rgba(255,255,255,0.12);"
        " padding: 3px 12px; margin: 0; min-height: 18px; }"
        "QTabBar::tab:first { border-top-left-radius: 6px; border-bottom-left-radius: 6px; border-right: none; }"
        "QTabBar::tab:last { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }"
        "QTabBar::tab:selected { color: white; background: rgba(255,255,255,0.26); }"
        "QTabBar::tab:hover:!selected { background: rgba(255,255,255,0.14); }"));
    m_tabs->setCurrentIndex(0);
    headerLayout->addWidget(m_tabs, 0, Qt::AlignVCenter);
    // The stretch pushes Copy and close to the right edge.
    headerLayout->addStretch(1);
    m_copyButton = inlineButton(QStringLiteral("doc.on.doc"), header);
    m_copyButton->setText(QStringLiteral("Copy"));
    m_copyButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_copyButton->setFont(systemFont(11, QFont::Medium));
    // Screen readers get "Copy response", since the visible "Copy" alone does not say what it
    // copies.
    m_copyButton->setAccessibleName(QStringLiteral("Copy response"));
    headerLayout->addWidget(m_copyButton, 0, Qt::AlignVCenter);
    headerLayout->addSpacing(10);
    m_closeButton = inlineButton(QStringLiteral("xmark"), header);
    m_closeButton->setFixedSize(20, 20);
    m_closeButton->setToolTip(QStringLiteral("Close"));
    m_closeButton->setAccessibleName(QStringLiteral("Close"));
    headerLayout->addWidget(m_closeButton, 0, Qt::AlignVCenter);
    root->addWidget(header);

    // Answer: attachment chip, the answer, the status line.
    m_answerContainer = new QWidget(this);
    auto* answer = new QVBoxLayout(m_answerContainer);
    answer->setContentsMargins(0, 12, 0, 10);
    answer->setSpacing(0);
    auto* chipRow = new QHBoxLayout();
    chipRow->setContentsMargins(16, 0, 16, 0);
    m_attachmentChip = new QFrame(m_answerContainer);
    m_attachmentChip->setObjectName(QStringLiteral("chip"));
    m_attachmentChip->setFixedHeight(22);
    m_attachmentChip->setStyleSheet(QStringLiteral("#chip { background: rgba(255,255,255,0.08); border-radius: 4px; }"));
    QSizePolicy chipPolicy = m_attachmentChip->sizePolicy();
    chipPolicy.setRetainSizeWhenHidden(true); // the answer keeps its place below the chip's slot
    // The chip grows no wider than its icon and text; the stretch beside it takes the rest of the
    // row.
    chipPolicy.setHorizontalPolicy(QSizePolicy::Maximum);
    m_attachmentChip->setSizePolicy(chipPolicy);
    auto* chipLayout = new QHBoxLayout(m_attachmentChip);
    chipLayout->setContentsMargins(4, 0, 8, 0);
    chipLayout->setSpacing(4);
    m_attachmentImageView = new QLabel(m_attachmentChip);
    m_attachmentImageView->setFixedSize(14, 14);
    // The icon stays at its own size, centred in the 14×14 slot rather than stretched.
    m_attachmentImageView->setScaledContents(false);
    m_attachmentImageView->setAlignment(Qt::AlignCenter);
    chipLayout->addWidget(m_attachmentImageView);
    m_attachmentLabel = label(10, QFont::Medium, 0.85, m_attachmentChip);
    m_attachmentLabel->setTextFormat(Qt::PlainText);
    chipLayout->addWidget(m_attachmentLabel);
    // The chip starts hidden; because it retains its size, showing it later does not move the
    // answer.
    m_attachmentChip->hide();
    chipRow->addWidget(m_attachmentChip);
    chipRow->addStretch(1);
    answer->addLayout(chipRow);
    answer->addSpacing(8);
    auto* viewRow = new QHBoxLayout();
    viewRow->setContentsMargins(12, 0, 12, 0);
    // The window shows first; the web engine starts once it has been drawn.
    m_responseWebView = new MarkdownWebView(false, true, m_answerContainer,
        engine == MarkdownWebView::Engine::web ? MarkdownWebView::Engine::webOnceDrawn : engine);
    m_responseWebView->setFallbackText(answerUnavailableText());
    viewRow->addWidget(m_responseWebView);
    // Stretch 1 gives the answer view all the spare height; the chip and status rows keep their
    // natural height.
    answer->addLayout(viewRow, 1);
    answer->addSpacing(6);
    auto* statusRow = new QHBoxLayout();
    statusRow->setContentsMargins(16, 0, 16, 0);
    m_statusLabel = label(11, QFont::Normal, 0.7, m_answerContainer);
    m_statusLabel->setTextFormat(Qt::PlainText);
    statusRow->addWidget(m_statusLabel, 1);
    // The window is frameless, so this grip in the bottom-right corner is how it gets resized.
    statusRow->addWidget(new QSizeGrip(m_answerContainer), 0, Qt::AlignBottom | Qt::AlignRight);
    answer->addLayout(statusRow);
    root->addWidget(m_answerContainer, 1);

    // History: every exchange, newest first.
    m_historyContainer = new QWidget(this);
    auto* history = new QVBoxLayout(m_historyContainer);
    history->setContentsMargins(6, 6, 6, 6);
    m_historyTableView = new QListWidget(m_historyContainer);
    m_historyTableView->setFrameShape(QFrame::NoFrame);
    m_historyTableView->setSpacing(0);
    // This is valid because every cell has the fixed height rowHeight.
    m_historyTableView->setUniformItemSizes(true);
    m_historyTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_historyTableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Horizontal scrolling is off because cells elide their text to the list's width.
    m_historyTableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_historyTableView->setStyleSheet(QStringLiteral("QListWidget { background: transparent; } QListWidget::item { border-bottom: 1px solid rgba(255,255,255,0.04); }"));
    history->addWidget(m_historyTableView);
    m_historyEmptyLabel = label(12, QFont::Normal, 0.6, m_historyContainer);
    m_historyEmptyLabel->setText(QStringLiteral("No history yet — press Ask AI on the voice panel to get started."));
    m_historyEmptyLabel->setAlignment(Qt::AlignCenter);
    m_historyEmptyLabel->setWordWrap(true);
    m_historyEmptyLabel->setContentsMargins(24, 0, 24, 0);
    history->addWidget(m_historyEmptyLabel);
    // The Answer page is the one shown first, matching the selected tab 0.
    m_historyContainer->hide();
    root->addWidget(m_historyContainer, 1);

    // The switch and the header's buttons draw no focus of their own.
    FocusRingOverlay::install(this, FocusRingOverlay::Look::dark);
}

QString AIAssistWindow::answerUnavailableText()
{
    return QStringLiteral("The answer cannot be shown here: the web engine module for rendered answers is not "
                          "installed. Copy puts the whole answer on the clipboard.");
}

// With translucency, only the rounded shape is filled (near-black at 88%) and the corners stay
// clear. Without it, the whole rectangle is filled opaque and the mask cuts the corners.
void AIAssistWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_translucent)
        p.fillPath(windowShape(QRectF(rect())), QColor::fromRgbF(0.08f, 0.08f, 0.08f, 0.88f));
    else
        p.fillRect(rect(), QColor::fromRgbF(0.08f, 0.08f, 0.08f, 1.0f));
}

// The mask depends on the size, so it is rebuilt on every resize; translucent windows need none.
void AIAssistWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_translucent)
        RoundedWindow::applyMask(*this, cornerRadius);
}

// When m_move reports that it took the press, the event is accepted and the base class never sees
// it, so widgets behind the panel get no click.
void AIAssistWindow::mousePressEvent(QMouseEvent* event)
{
    // Dragging the background moves the window.
    if (m_move.press(event)) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AIAssistWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (m_move.move(this, event)) {
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

// Release always ends any drag and is still passed on, so the base handling is unchanged.
void AIAssistWindow::mouseReleaseEvent(QMouseEvent* event)
{
    m_move.release();
    QWidget::mouseReleaseEvent(event);
}

AIAssistHistoryCell::AIAssistHistoryCell(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(rowHeight);
    // Clicks pass through the cell to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 8);
    layout->setSpacing(4);
    auto* top = new QHBoxLayout();
    top->setSpacing(0);
    m_timestamp = label(10, QFont::Medium, 0.55, this);
    QFont digits = m_timestamp->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    m_timestamp->setFont(digits);
    // The fixed width and monospace digits line up the times of every row.
    m_timestamp->setFixedWidth(50);
    top->addWidget(m_timestamp);
    top->addSpacing(6);
    m_stateIcon = new QLabel(this);
    m_stateIcon->setFixedSize(12, 12);
    top->addWidget(m_stateIcon);
    top->addSpacing(8);
    m_prompt = label(12, QFont::DemiBold, 1.0, this);
    m_prompt->setTextFormat(Qt::PlainText);
    // The width comes from the layout, not the text, so a long prompt does not widen the row;
    // elide() cuts it to fit.
    m_prompt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(m_prompt, 1);
    layout->addLayout(top);
    auto* bottom = new QHBoxLayout();
    // Indent 76 = timestamp 50 + spacing 6 + icon 12 + spacing 8, so the preview starts under the
    // prompt.
    bottom->setContentsMargins(50 + 6 + 12 + 8, 0, 0, 0);
    m_preview = label(11, QFont::Normal, 0.6, this);
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(m_preview, 1);
    layout->addLayout(bottom);
}

void AIAssistHistoryCell::configure(const AIAssistEntry& entry)
{
    // Only the time of day is shown, in the locale's short format; the date is not shown.
    m_timestamp->setText(QLocale().toString(entry.createdAt.time(), QLocale::ShortFormat));
    m_promptText = entry.prompt;
    QColor tint;
    switch (entry.state) {
    case AIAssistEntry::State::streaming:
        m_stateSymbol = QStringLiteral("ellipsis.circle");
        tint = accent();
        // Until the first text arrives, the preview reads "Streaming…".
        m_previewText = entry.response.isEmpty() ? QStringLiteral("Streaming…") : entry.response;
        break;
    case AIAssistEntry::State::done:
        m_stateSymbol = QStringLiteral("checkmark.circle");
        tint = green();
        m_previewText = entry.response;
        break;
    case AIAssistEntry::State::error:
        m_stateSymbol = QStringLiteral("exclamationmark.circle");
        tint = red();
        // Errors show their message instead of the partial response.
        m_previewText = QStringLiteral("Error: ") + entry.errorMessage;
        break;
    }
    // Rendered at device pixels and tagged with the ratio; for example, at ratio 2 a 24-pixel
    // image shows as 12 logical pixels, kept sharp.
    const qreal dpr = devicePixelRatioF();
    QImage icon = SymbolCatalog::image(m_stateSymbol, int(12 * dpr), tint);
    icon.setDevicePixelRatio(dpr);
    m_stateIcon->setPixmap(QPixmap::fromImage(icon));
    // Called after every text is set, so the labels show the new texts cut to their current width.
    elide();
}

void AIAssistHistoryCell::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The cut depends on the label width, so it is redone whenever the cell's width changes.
    elide();
}

void AIAssistHistoryCell::elide()
{
    // One line each, cut at the end.
    const auto oneLine = [](QString s) { return s.replace(QLatin1Char('\n'), QLatin1Char(' ')); };
    m_prompt->setText(m_prompt->fontMetrics().elidedText(oneLine(m_promptText), Qt::ElideRight, qMax(0, m_prompt->width())));
    m_preview->setText(m_preview->fontMetrics().elidedText(oneLine(m_previewText), Qt::ElideRight, qMax(0, m_preview->width())));
    m_prompt->setToolTip(QString());
}
