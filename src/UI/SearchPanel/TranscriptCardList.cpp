/*
 * Keeps the loaded search results and how many of them are shown, and exposes them as a flat list
 * model whose row 0 may be the processing card, so a record's row is its index plus
 * processingOffset(). Card items are built on first request and cached in a mutable vector that is
 * kept the same length as the results. The delegate paints each row at the fixed card size and
 * picks the processing or transcript card from the identifier role. The view lays the cells out in
 * one horizontal line and treats the gap beside each card as empty space.
 */
#include "UI/SearchPanel/TranscriptCardList.h"

#include "Foundation/Clock.h"

#include <QPainter>
#include <QScrollBar>

void TranscriptCardModel::setResults(std::vector<ClipRecord> records, int displayedCount)
{
    beginResetModel();
    m_results = std::move(records);
    // Every cached item is dropped, so no card configured for a previous record survives the
    // reset.
    m_items.assign(m_results.size(), std::nullopt);
    // For example, asking to show 50 of 30 records shows 30, and a negative count shows none.
    m_displayedCount = std::clamp(displayedCount, 0, int(m_results.size()));
    endResetModel();
}

void TranscriptCardModel::setShowsProcessingCard(bool shown)
{
    // An unchanged flag returns early, so no row is inserted or removed twice.
    if (shown == m_showsProcessingCard)
        return;
    // An insertion or removal at the front, not a reset: the selection stays on its record.
    if (shown) {
        beginInsertRows({}, 0, 0);
        m_showsProcessingCard = true;
        endInsertRows();
    } else {
        beginRemoveRows({}, 0, 0);
        m_showsProcessingCard = false;
        endRemoveRows();
    }
}

void TranscriptCardModel::showMore(int count)
{
    // A negative count adds nothing; with 40 loaded, 30 shown and a count of 20, 40 end up shown.
    const int shown = std::min(int(m_results.size()), m_displayedCount + std::max(0, count));
    if (shown == m_displayedCount)
        return;
    // The range is in view rows: with the processing card present, going from 30 to 40 shown
    // inserts rows 31 to 40.
    beginInsertRows({}, m_displayedCount + processingOffset(), shown + processingOffset() - 1);
    m_displayedCount = shown;
    endInsertRows();
}

void TranscriptCardModel::append(std::vector<ClipRecord> rows, int show)
{
    if (rows.empty())
        return;
    // While loaded rows are still hidden, the new page is stored behind them and showMore reveals
    // the hidden ones first.
    if (m_displayedCount < int(m_results.size())) {
        // Rows already loaded but not shown come first; the new page only extends the list.
        m_results.insert(m_results.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        // Resizing keeps the cached items and leaves the new slots empty.
        m_items.resize(m_results.size());
        showMore(show);
        return;
    }
    const int start = int(m_results.size());
    // Here every loaded row is already shown, so start is also the displayed count; n is capped by
    // the page size.
    const int n = std::min(int(rows.size()), std::max(0, show));
    m_results.insert(m_results.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    m_items.resize(m_results.size());
    // The page stays loaded but hidden until a later showMore.
    if (n == 0)
        return;
    beginInsertRows({}, start + processingOffset(), start + n + processingOffset() - 1);
    m_displayedCount += n;
    endInsertRows();
}

const ClipRecord* TranscriptCardModel::clipRecord(int row) const
{
    const int i = row - processingOffset();
    // The processing row maps to -1, and loaded rows beyond the displayed count also give null.
    if (i < 0 || i >= int(m_results.size()) || i >= m_displayedCount)
        return nullptr;
    return &m_results[size_t(i)];
}

const TranscriptCardItem& TranscriptCardModel::cardItem(int row) const
{
    // The row must be a record row within the loaded results; this method does not check it.
    const size_t i = size_t(row - processingOffset());
    if (!m_items[i]) {
        m_items[i].emplace();
        m_items[i]->configure(m_results[i]);
    }
    return *m_items[i];
}

int TranscriptCardModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_displayedCount + processingOffset();
}

QVariant TranscriptCardModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const bool processing = m_showsProcessingCard && index.row() == 0;
    switch (role) {
    case ItemIdentifierRole:
        return QString::fromLatin1(processing ? ProcessingCardItem::identifier : TranscriptCardItem::identifier);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return processing ? QStringLiteral("Transcribing your recording\u2026") : content(index.row()).text;
    case Qt::ToolTipRole:
        if (processing || content(index.row()).toolTip.isEmpty())
            return {};
        return content(index.row()).toolTip;
    default:
        return {};
    }
}

TranscriptCardDelegate::TranscriptCardDelegate(Clock& clock, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_clock(clock)
{
}

void TranscriptCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const TranscriptCardModel*>(index.model());
    if (!model)
        return;
    const QRect card(option.rect.topLeft(), QSize(TranscriptCardView::width, TranscriptCardView::height));
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    painter->save();
    painter->setOpacity(m_opacity);
    if (index.data(TranscriptCardModel::ItemIdentifierRole).toString() == QLatin1String(ProcessingCardItem::identifier)) {
        ProcessingCardItem item;
        item.setSelected(selected);
        item.view().paint(painter, card, m_phase);
    } else {
        // The item is copied, so the selection set below changes only the copy; the selection
        // comes from the option state on each paint.
        TranscriptCardItem item = model->cardItem(index.row());
        item.setSelected(selected);
        item.view().paint(painter, card,
            TranscriptCardView::formatDate(item.view().shownContent().createdAt, m_clock.nowDateTime()));
    }
    painter->restore();
}

QSize TranscriptCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // Each cell is the card plus the gap to its right, 192 by 230, and the card fills only its
    // left part.
    return { TranscriptCardView::width + gap, TranscriptCardView::height };
}

TranscriptCardListView::TranscriptCardListView(QWidget* parent)
    : QListView(parent)
{
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSpacing(0);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionRectVisible(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
}

QRect TranscriptCardListView::cardRect(const QModelIndex& index) const
{
    // The card sits at the cell's top-left corner, so the gap to its right lies outside this
    // rectangle.
    const QRect cell = visualRect(index);
    return { cell.topLeft(), QSize(TranscriptCardView::width, TranscriptCardView::height) };
}

QModelIndex TranscriptCardListView::indexAt(const QPoint& point) const
{
    const QModelIndex index = QListView::indexAt(point);
    // A point in the gap gives an invalid index, so clicks there select nothing.
    if (!index.isValid() || !cardRect(index).contains(point))
        return {};
    return index;
}
