#pragma once

#include "Storage/ClipRecord.h"
#include "UI/SearchPanel/TranscriptCard.h"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <vector>

class Clock;

// The row of the history panel: the processing card (row 0, while shown) followed by one card for
// each of the first displayedCount() loaded records. Paging inserts rows; only a new first page,
// clearing and the processing card reset the model.
class TranscriptCardModel final : public QAbstractListModel {
    Q_OBJECT
public:
    // The identifier of the item a row holds: TranscriptCardItem or ProcessingCardItem.
    enum Role { ItemIdentifierRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    const std::vector<ClipRecord>& results() const { return m_results; }
    int displayedCount() const { return m_displayedCount; }
    bool showsProcessingCard() const { return m_showsProcessingCard; }
    int processingOffset() const { return m_showsProcessingCard ? 1 : 0; }

    // Replaces the list (a reset).
    void setResults(std::vector<ClipRecord> records, int displayedCount);
    void setShowsProcessingCard(bool shown);
    // Shows up to count more of the loaded records (an insertion).
    void showMore(int count);
    // Appends a further page and shows up to show of its rows (an insertion).
    void append(std::vector<ClipRecord> rows, int show);

    // The record at a row; none for the processing card and outside the list.
    const ClipRecord* clipRecord(int row) const;
    // The item of a record's row, configured with its record when first asked for.
    const TranscriptCardItem& cardItem(int row) const;
    const TranscriptCardView::Content& content(int row) const { return cardItem(row).view().shownContent(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<ClipRecord> m_results;
    mutable std::vector<std::optional<TranscriptCardItem>> m_items;
    int m_displayedCount = 0;
    bool m_showsProcessingCard = false;
};

// Paints the cards; the date is written against the clock's current time.
class TranscriptCardDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int gap = 12;

    TranscriptCardDelegate(Clock& clock, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Opacity of every card (the row is dimmed while a search runs).
    void setOpacity(double opacity) { m_opacity = opacity; }
    double opacity() const { return m_opacity; }
    // Seconds since the processing card appeared (its animation).
    void setProcessingPhase(double phase) { m_phase = phase; }

private:
    Clock& m_clock;
    double m_opacity = 1;
    double m_phase = 0;
};

// A horizontal list of cards whose indexAt() finds nothing in the gaps between cards.
class TranscriptCardListView final : public QListView {
    Q_OBJECT
public:
    explicit TranscriptCardListView(QWidget* parent = nullptr);
    using QListView::setViewportMargins;

    QModelIndex indexAt(const QPoint& point) const override;
    // The card's own rectangle within its cell, in viewport coordinates.
    QRect cardRect(const QModelIndex& index) const;
    // Lays out pending insertions now, so the scroll range is current.
    void layoutNow() { executeDelayedItemsLayout(); }
};
