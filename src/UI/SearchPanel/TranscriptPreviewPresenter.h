#pragma once

#include "Storage/ClipRecord.h"
#include "UI/SearchPanel/TranscriptPreview.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class Clock;

// The history panel's preview of one record: opens it over its card, fills in meeting notes at once
// and a plain transcript a slice per turn of the main thread, and acts on its Paste and Copy buttons.
// At most one preview is current; opening another or closing it stops the load of the last.
class TranscriptPreviewPresenter final : public QObject {
    Q_OBJECT
public:
    static constexpr int previewSliceLength = 24'000;
    static constexpr double copiedResetSeconds = 1.2;

    // Pastes the record the preview shows: in the mode not chosen when oppositeMode.
    using PasteHandler = std::function<void(ClipRecord record, bool oppositeMode)>;

    TranscriptPreviewPresenter(Clock& clock, PasteHandler paste, QObject* parent = nullptr);

    // Opens the preview of a record with a text over anchor, kept clear of keepClear (both in screen
    // coordinates), as a popup of window; the open one closes first.
    void open(ClipRecord record, const QRect& anchor, const QRect& keepClear, QWidget* window);
    void closePreview();
    TranscriptPreview* transcriptPopover() const { return m_transcriptPopover; }

private:
    void loadTranscriptPreview(const QString& text, quint64 loadID);
    void appendTranscriptPreviewChunk(const QString& text, qsizetype start, quint64 loadID);
    void copyFromPreview(TranscriptPreview* preview);

    Clock& m_clock;
    PasteHandler m_paste;
    QPointer<TranscriptPreview> m_transcriptPopover;
    std::optional<quint64> m_transcriptLoadID;
    quint64 m_nextLoadID = 0;
};
