/*
 * Opens one record's preview popup over its card and fills in its text: meeting notes are rendered
 * from markdown at once, and any other text is appended in slices of previewSliceLength, one
 * main-thread task per slice. Each open takes a fresh load ID, and a slice chain stops once that
 * ID, the popup or its visibility changes. The Paste button closes the popup and then pastes;
 * pasteRequested pastes in the chosen mode and leaves the popup as this handler found it. Copy
 * puts the record's text on the pasteboard and shows "Copied" until the clock sets the label back.
 */
#include "UI/SearchPanel/TranscriptPreviewPresenter.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Platform/Pasteboard.h"
#include "UI/SearchPanel/TranscriptCard.h"
#include "Utilities/MarkdownRenderer.h"

#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>

#include <utility>

TranscriptPreviewPresenter::TranscriptPreviewPresenter(Clock& clock, PasteHandler paste, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_paste(std::move(paste))
{
}

void TranscriptPreviewPresenter::closePreview()
{
    if (m_transcriptPopover)
        m_transcriptPopover->close();
    m_transcriptPopover = nullptr;
    m_transcriptLoadID.reset();
}

void TranscriptPreviewPresenter::open(ClipRecord record, const QRect& anchor, const QRect& keepClear, QWidget* window)
{
    const QString text = record.textContent.value_or(QString());
    closePreview();
    // A chain of an earlier preview compares its captured ID with m_transcriptLoadID and stops at
    // its next slice.
    const quint64 loadID = ++m_nextLoadID;
    m_transcriptLoadID = loadID;
    auto* preview = new TranscriptPreview(record, window);
    // The weak pointers let each handler return once the presenter or the popup is gone.
    QPointer<TranscriptPreviewPresenter> self(this);
    QPointer<TranscriptPreview> weakPreview(preview);
    connect(preview->pasteButton(), &QPushButton::clicked, this, [self, weakPreview] {
        if (!self || !weakPreview)
            return;
        // The record is copied before the close, so the paste never reads from the popup
        // afterwards.
        const ClipRecord shown = weakPreview->record();
        weakPreview->close();
        // Cleared so transcriptPopover() reports no popup, and a slice chain still running stops
        // at its next slice.
        self->m_transcriptPopover = nullptr;
        self->m_paste(shown, false);
    });
    connect(preview, &TranscriptPreview::pasteRequested, this, [self, weakPreview](bool oppositeMode) {
        if (!self || !weakPreview)
            return;
        const ClipRecord shown = weakPreview->record();
        self->m_paste(shown, oppositeMode);
    });
    connect(preview->copyButton(), &QPushButton::clicked, this, [self, weakPreview] {
        if (self && weakPreview)
            self->copyFromPreview(weakPreview);
    });
    m_transcriptPopover = preview;
    // The popup is shown before any text goes in, because each slice returns early while the popup
    // is not visible.
    preview->showOver(anchor, keepClear);

    if (preview->isMeetingNotes()) {
        QTextBrowser* view = preview->textView();
        view->clear();
        MarkdownRenderer::fillDocument(view->document(),
            MarkdownRenderer::renderRuns(text, 13 * SearchPanelFonts::pointsPerPixel),
            view->palette().color(QPalette::Text), view->palette());
    } else {
        loadTranscriptPreview(text, loadID);
    }
}

void TranscriptPreviewPresenter::loadTranscriptPreview(const QString& text, quint64 loadID)
{
    QPointer<TranscriptPreviewPresenter> self(this);
    // A null view makes the posted task return without clearing or loading anything.
    QPointer<QTextBrowser> view(m_transcriptPopover ? m_transcriptPopover->textView() : nullptr);
    // The clear and the first slice run on a later main-thread turn, so open returns before any
    // transcript text goes in.
    MainThread::post([self, view, text, loadID] {
        if (!self || !view)
            return;
        view->clear();
        self->appendTranscriptPreviewChunk(text, 0, loadID);
    });
}

void TranscriptPreviewPresenter::appendTranscriptPreviewChunk(const QString& text, qsizetype start, quint64 loadID)
{
    // This stops the chain after a newer open or closePreview, or once the popup is hidden or
    // deleted.
    if (m_transcriptLoadID != loadID || !m_transcriptPopover || !m_transcriptPopover->isVisible())
        return;
    if (start >= text.size())
        return;
    // With 50,000 units, the slices run 0–24,000, 24,000–48,000 and 48,000–50,000, and then start
    // equals size.
    qsizetype length = std::min<qsizetype>(text.size() - start, previewSliceLength);
    // A surrogate pair stays whole: the slice ends one unit early.
    if (start + length < text.size() && text[start + length - 1].isHighSurrogate()
        && text[start + length].isLowSurrogate())
        --length;
    QTextBrowser* view = m_transcriptPopover->textView();
    QTextCursor cursor(view->document());
    // Each slice goes after the text of the earlier slices.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text.mid(start, length));
    QPointer<TranscriptPreviewPresenter> self(this);
    QPointer<QTextBrowser> weakView(view);
    // Posting the next slice as its own task lets the main thread handle events between slices.
    MainThread::post([self, weakView, text, start, length, loadID] {
        if (self && weakView)
            self->appendTranscriptPreviewChunk(text, start + length, loadID);
    });
}

void TranscriptPreviewPresenter::copyFromPreview(TranscriptPreview* preview)
{
    Pasteboard& pasteboard = Pasteboard::general();
    pasteboard.clearContents();
    // The text comes from the record, not from the view, so a copy made mid-load still holds it
    // all.
    pasteboard.setString(preview->record().textContent.value_or(QString()), PasteboardType::string);
    QPushButton* button = preview->copyButton();
    button->setText(QStringLiteral("Copied"));
    QPointer<QPushButton> weakButton(button);
    // If the button is gone when the timer fires, nothing is reset.
    m_clock.schedule(copiedResetSeconds, button, [weakButton] {
        if (weakButton)
            weakButton->setText(QStringLiteral("Copy"));
    });
}
