#pragma once

#include "Foundation/Clock.h"
#include "Storage/ClipRecord.h"
#include "UI/SearchPanel/CardRowScroller.h"
#include "UI/SearchPanel/SearchPanelWindow.h"
#include "UI/SearchPanel/TranscriptPreviewPresenter.h"
#include "Utilities/Settings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class BusySpinner;
class ClipStore;
class PasteService;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QModelIndex;
class QPushButton;
class QScrollBar;
class QVariantAnimation;
class TranscriptCardDelegate;
class TranscriptCardListView;
class TranscriptCardModel;
class TranscriptSearch;

// The transcript history panel along the bottom of the main screen: a search field over one row of
// cards for the stored transcripts and meeting notes, with a preview, a context menu and paste-back
// into the application that was in front.
class SearchPanelController : public QObject {
    Q_OBJECT
public:
    static constexpr double searchDebounceSeconds = 0.12;
    static constexpr double scrollerIdleHideDelay = CardRowScroller::scrollerIdleHideDelay;
    static constexpr double copiedResetSeconds = TranscriptPreviewPresenter::copiedResetSeconds;
    static constexpr int pageSize = 20;
    static constexpr int dbPageSize = 50;
    static constexpr int previewSliceLength = TranscriptPreviewPresenter::previewSliceLength;
    static constexpr double panMomentumProjection = CardRowScroller::panMomentumProjection;
    static constexpr double panMomentumDuration = CardRowScroller::panMomentumDuration;

    static SearchPanelController& shared();
    explicit SearchPanelController(Clock& clock = Clock::shared());
    ~SearchPanelController() override;

    // Both set once at launch, before setup().
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }
    // Shown in place of the empty-history text: why the history could not be opened as it was.
    void setStoreNotice(const QString& text) { m_storeNotice = text; }
    PasteService* pasteService() const { return m_pasteService.get(); }
    void setPasteService(std::shared_ptr<PasteService> service) { m_pasteService = std::move(service); }

    // Creates the panel window and starts following the recording state.
    void setup();
    void buildContentView(QWidget* window);

    // Shows or hides the panel; nothing before setup().
    void toggle();
    // Closes the preview, empties the panel and fades the window out.
    void hide();
    void closePanel(); // the close button
    // Shows the panel with the record of that data hash selected.
    void revealClip(const QString& hash);
    // Shows the panel when it is hidden.
    void revealPanel();
    // Stops every pending search and empties the panel.
    void clearPanelResults();

    // Search and paging.
    void scheduleSearch(const QString& query);
    void reloadWithQuery(const QString& query);
    void loadMoreIfNeeded();
    void moveSelectionLeft();
    void moveSelectionRight();
    void confirmSelection();
    // Shift+Return: pastes the selected record in the mode not chosen; otherwise as Return.
    void pasteSelectionInOppositeMode();
    void clearSearch();
    void triggerVoiceTranscription();

    // Keeps the processing card in step with whether the coordinator is transcribing.
    void updateProcessingCard(bool transcribing);

    // Cards, menu and paste-back.
    const ClipRecord* clipRecord(int item) const;
    // The card under a point of the list's viewport; none in the gaps.
    std::optional<int> findIndexPath(const QPoint& viewportPoint) const;
    void handleSingleClick(const QPoint& viewportPoint);
    // Shift+double-click: pastes the record under the point in the mode not chosen.
    void handleShiftDoubleClick(const QPoint& viewportPoint);
    // The context menu for a point of the list's viewport; nullptr where no record is.
    QMenu* contextMenu(const QPoint& viewportPoint);
    void togglePin(qint64 tag);
    void previewTranscript(qint64 tag);
    void pasteTranscript(qint64 tag);
    void deleteClip(qint64 tag);
    // The record is taken by value: emptying the panel frees the loaded records.
    void pasteAndHide(ClipRecord record, PasteMode mode);
    // The stored default paste mode, or for one paste the other one.
    static PasteMode pasteMode(bool oppositeMode);

    // Preview.
    void showTranscriptPreview(ClipRecord record, std::optional<int> anchorIndexPath);
    TranscriptPreview* transcriptPreview() const { return m_preview->transcriptPopover(); }

    QWidget* window() const;
    SearchPanelWindow* panelWindow() const { return m_window; }
    QLineEdit* searchField() const { return m_searchField; }
    TranscriptCardListView* collectionView() const { return m_collectionView; }
    TranscriptCardModel* model() const { return m_model; }
    QLabel* emptyStateLabel() const { return m_emptyStateLabel; }
    QPushButton* clearButton() const { return m_clearButton; }
    QScrollBar* overlayScroller() const { return m_rowScroller ? m_rowScroller->overlayScroller() : nullptr; }
    BusySpinner* spinner() const { return m_spinner; }

    std::optional<QString> pendingRevealHash() const { return m_pendingRevealHash; }
    const std::vector<ClipRecord>& results() const;
    int displayedCount() const;
    bool allResultsFetched() const { return m_allResultsFetched; }
    bool isLoadingMore() const { return m_isLoadingMore; }
    bool isSearching() const { return m_isSearching; }
    QString currentQuery() const { return m_currentQuery; }
    // The selected item of the row, if any.
    std::optional<int> selectedItem() const;

    static QString emptyHistoryText();
    static QString noMatchText() { return QStringLiteral("No transcripts match your search"); }
    static QString readErrorText() { return QStringLiteral("Could not read the transcript history."); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void voicePipelineStateDidChange();
    void applyResults(std::vector<ClipRecord> records, bool exhausted, bool failed);
    // The two paging steps: more of the loaded records, or the next page from the store.
    void showMoreLoadedResults();
    void fetchNextDBPage();
    void pageInserted();
    void updateEmptyState();
    void setSearching(bool searching);
    void updateClearButtonVisibility();
    void redirectToSearchField(QKeyEvent* event);
    void selectItem(int item, bool centre);
    void scrollItemToLeftEdge(int item);
    void scrollViewDidScroll();
    void installClickOutsideMonitor();
    void removeClickOutsideMonitor();
    void windowDidDeactivate();
    void updateProcessingAnimation();
    const ClipRecord* recordForTag(qint64 tag) const;
    void reloadCurrentQuery();

    Clock& m_clock;
    ClipStore* m_clipStore = nullptr;
    QString m_storeNotice;
    std::shared_ptr<PasteService> m_pasteService;
    std::unique_ptr<TranscriptSearch> m_search;
    bool m_isSearching = false;
    bool m_clickOutsideMonitor = false;
    bool m_isLoadingMore = false;
    quint64 m_pagingStep = 0; // counts paging steps; a completion ends only its own
    int m_movesAwaitingPage = 0; // Right presses past the last card while its next page loads
    bool m_startingRecording = false; // the microphone button's recording is about to start
    bool m_allResultsFetched = false;
    QString m_currentQuery;
    bool m_lastSearchFailed = false;
    std::optional<QString> m_pendingRevealHash;
    TranscriptPreviewPresenter* m_preview = nullptr;
    Timer m_processingAnimation;
    double m_processingStarted = 0;

    QPointer<SearchPanelWindow> m_window;
    QLineEdit* m_searchField = nullptr;
    TranscriptCardListView* m_collectionView = nullptr;
    TranscriptCardModel* m_model = nullptr;
    TranscriptCardDelegate* m_delegate = nullptr;
    BusySpinner* m_spinner = nullptr;
    QLabel* m_emptyStateLabel = nullptr;
    QPushButton* m_clearButton = nullptr;
    QVariantAnimation* m_dimming = nullptr;
    CardRowScroller* m_rowScroller = nullptr;
};
