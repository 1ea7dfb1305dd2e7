/*
 * Drives the transcript history panel. It builds the window and its widgets once, shows and hides
 * them, runs searches against the clip store and pages the results into the card row, and turns
 * keys, clicks and menu choices into previews, pastes, pins and deletes. Typing goes through
 * TranscriptSearch, which debounces and reads pages. applyResults puts the first page into the
 * model, and loadMoreIfNeeded either reveals rows the model already holds or reads the next store
 * page, with m_isLoadingMore and m_pagingStep allowing one load at a time and discarding stale
 * ones. Deferred work is posted to the next main-thread turn behind a QPointer, so it is skipped
 * once the controller is gone. toggle and revealClip do nothing until setup has made the window.
 */
#include "UI/SearchPanel/SearchPanelController.h"

#include "Services/ShortcutRegistrations.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "UI/DarkControls.h"
#include "UI/FocusRingOverlay.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/SearchPanel/SearchPanelContentView.h"
#include "UI/SearchPanel/SearchPanelWindow.h"
#include "UI/ScreenPlacement.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "UI/SearchPanel/TranscriptPreviewPresenter.h"
#include "UI/SearchPanel/TranscriptSearch.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <utility>


Q_LOGGING_CATEGORY(lcSearchPanel, "SearchPanelController")

namespace {

// Panel width used when no opening area can be found.
constexpr int kDefaultWidth = 1440;
// Card opacity while a search is running; setSearching fades between this and 1.0.
constexpr double kDimmedOpacity = 0.35;

// True for an empty query or one made only of spaces and tabs; newlines and other whitespace count
// as text.
bool isBlank(const QString& query)
{
    for (QChar c : query)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return false;
    return true;
}

} // namespace

SearchPanelController& SearchPanelController::shared()
{
    // Created on first use and never deleted, so it lives until the process exits.
    static auto* controller = new SearchPanelController();
    return *controller;
}

SearchPanelController::SearchPanelController(Clock& clock)
    : m_clock(clock)
    , m_search(std::make_unique<TranscriptSearch>(clock))
    , m_preview(new TranscriptPreviewPresenter(clock,
          [this](ClipRecord record, bool oppositeMode) { pasteAndHide(std::move(record), pasteMode(oppositeMode)); },
          this))
{
}

SearchPanelController::~SearchPanelController()
{
    // Its queued reads finish against the store before the queue's thread is joined.
    m_search.reset();
    if (m_processingAnimation)
        m_processingAnimation->cancel();
    // Qt widgets must be destroyed while the application object still exists, so the window is
    // deleted only in that case.
    if (QCoreApplication::instance())
        delete m_window;
}

QWidget* SearchPanelController::window() const
{
    return m_window;
}

const std::vector<ClipRecord>& SearchPanelController::results() const
{
    // A static empty vector lets a reference be returned before the model exists.
    static const std::vector<ClipRecord> none;
    return m_model ? m_model->results() : none;
}

int SearchPanelController::displayedCount() const
{
    return m_model ? m_model->displayedCount() : 0;
}

// MARK: - Set-up

void SearchPanelController::setup()
{
    // Runs once; later calls keep the existing window.
    if (m_window)
        return;
    const QRect area = ScreenPlacement::openingArea();
    // With an opening area the panel is as wide as that area and placed at its bottom centre;
    // otherwise it is 1440 wide at the origin.
    auto* window = new SearchPanelWindow(!area.isEmpty() ? area.width() : kDefaultWidth);
    if (!area.isEmpty())
        window->positionAtBottomCenter();
    else
        window->setGeometry(0, 0, kDefaultWidth, SearchPanelWindow::panelHeight);
    buildContentView(window);
    m_window = window;
    // Voice state changes add or remove the processing card while the panel exists.
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::voiceRecordingStateDidChange), this,
        [this](const QVariantMap&) { voicePipelineStateDidChange(); });
}

void SearchPanelController::buildContentView(QWidget* root)
{
    m_model = new TranscriptCardModel(this);
    m_delegate = new TranscriptCardDelegate(m_clock, this);
    const SearchPanelContentView content = SearchPanelContentView::build(root, m_model, m_delegate, m_clock);
    m_searchField = content.searchField;
    m_clearButton = content.clearButton;
    m_collectionView = content.collectionView;
    m_emptyStateLabel = content.emptyStateLabel;
    m_spinner = content.spinner;
    connect(content.micButton, &QPushButton::clicked, this, [this] { triggerVoiceTranscription(); });
    connect(m_clearButton, &QPushButton::clicked, this, [this] { clearSearch(); });
    connect(content.closeButton, &QPushButton::clicked, this, &SearchPanelController::closePanel);

    // The scroller calls loadMoreIfNeeded as it moves the row, in the same way scrollbar changes
    // do below.
    m_rowScroller = new CardRowScroller(m_collectionView, m_clock, [this] { loadMoreIfNeeded(); }, this);
    connect(m_collectionView->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrollViewDidScroll(); });

    // Over 150 ms, interpolates the delegate's card opacity and repaints; setSearching sets the
    // start and end values.
    m_dimming = new QVariantAnimation(this);
    m_dimming->setDuration(150);
    connect(m_dimming, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_delegate->setOpacity(v.toDouble());
        m_collectionView->viewport()->update();
    });

    // textEdited fires only for user edits, not for clear() or setText(), so clearing the field in
    // code never schedules a search.
    connect(m_searchField, &QLineEdit::textEdited, this, [this](const QString& text) {
        updateClearButtonVisibility();
        scheduleSearch(text);
    });
    connect(m_collectionView, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = contextMenu(pos))
            menu->popup(m_collectionView->viewport()->mapToGlobal(pos));
    });
    // Mouse and wheel input on the cards is handled in eventFilter instead of by the view.
    m_collectionView->viewport()->installEventFilter(this);

    FocusRingOverlay::install(root, FocusRingOverlay::Look::dark);
    // Keys are handled by the panel window, which filters the field's and the list's events and
    // calls back through these actions.
    if (auto* panel = qobject_cast<SearchPanelWindow*>(root)) {
        panel->setSearchField(m_searchField);
        m_searchField->installEventFilter(panel);
        m_collectionView->installEventFilter(panel);
        SearchPanelWindow::Actions actions;
        actions.confirmSelection = [this] { confirmSelection(); };
        actions.pasteSelectionInOppositeMode = [this] { pasteSelectionInOppositeMode(); };
        actions.hide = [this] { hide(); };
        actions.moveSelectionLeft = [this] { moveSelectionLeft(); };
        actions.moveSelectionRight = [this] { moveSelectionRight(); };
        actions.redirectToSearchField = [this](QKeyEvent* event) { redirectToSearchField(event); };
        actions.windowDeactivated = [this] { windowDidDeactivate(); };
        actions.windowWillClose = [this] { clearPanelResults(); };
        panel->setActions(std::move(actions));
    }
}

// MARK: - Showing and hiding

void SearchPanelController::toggle()
{
    if (!m_window)
        return;
    // A fully shown panel is hidden; one that is absent or still fading out is shown again.
    if (m_window->isVisible() && !m_window->isHiding()) {
        hide();
        return;
    }
    // While the hide still fades the panel is the window in front: the target captured when it
    // was shown stays.
    if (!m_window->isHiding())
        AppDetector::shared().captureCurrentApp();
    // A recording started while the panel is up, or from its microphone button, pastes into the
    // window captured now, not into the panel.
    AppDetector::shared().setCaptureKeeper(this, [this] {
        return m_startingRecording || (m_window && m_window->isVisible());
    });
    // A debounced query from before must not fire after the field has been cleared.
    m_search->cancelDebounce();
    m_searchField->clear();
    updateClearButtonVisibility();
    const bool transcribing
        = VoiceTranscriptionService::shared().state().kind == VoiceTranscriptionService::State::Kind::transcribing;
    // The processing card follows the service's state at the moment the panel opens.
    if (m_model->showsProcessingCard() != transcribing)
        m_model->setShowsProcessingCard(transcribing);
    m_window->showWithAnimation();
    // Called after the show so the visibility check can start the timer.
    updateProcessingAnimation();
    m_searchField->setFocus(Qt::OtherFocusReason);
    // An empty query reads the first page of the whole history.
    reloadWithQuery(QString());
    installClickOutsideMonitor();
}

void SearchPanelController::closePanel() { hide(); }

void SearchPanelController::hide()
{
    // Results are cleared and the preview is closed at once; only the window fades.
    removeClickOutsideMonitor();
    clearPanelResults();
    m_preview->closePreview();
    if (!m_window)
        return;
    QPointer<SearchPanelController> self(this);
    // Once the fade ends the window is no longer visible, so this stops the processing timer.
    m_window->hideWithAnimation([self] {
        if (self)
            self->updateProcessingAnimation();
    });
}

void SearchPanelController::clearPanelResults()
{
    // Also reached from windowWillClose, so every member is checked before use; it resets all
    // paging state to that of an empty result.
    m_search->stop();
    if (m_rowScroller)
        m_rowScroller->hideHorizontalScrollerNow();
    setSearching(false);
    if (m_searchField)
        m_searchField->clear();
    m_currentQuery.clear();
    m_allResultsFetched = false;
    m_isLoadingMore = false;
    m_movesAwaitingPage = 0;
    m_lastSearchFailed = false;
    if (m_model)
        m_model->setResults({}, 0);
    if (m_collectionView)
        m_collectionView->selectionModel()->clearSelection();
    updateClearButtonVisibility();
    if (m_emptyStateLabel)
        m_emptyStateLabel->hide();
}

void SearchPanelController::revealClip(const QString& hash)
{
    if (!m_window)
        return;
    // applyResults consumes the hash: the clip is selected and centred if it lands among the
    // displayed rows.
    m_pendingRevealHash = hash;
    if (m_window->isVisible() && !m_window->isHiding()) {
        m_searchField->clear();
        updateClearButtonVisibility();
        // Already open: the history is read again from the start so the clip can be found;
        // otherwise toggle opens it and reads.
        reloadWithQuery(QString());
    } else {
        toggle();
    }
}

void SearchPanelController::revealPanel()
{
    if (m_window && !(m_window->isVisible() && !m_window->isHiding()))
        toggle();
}

void SearchPanelController::voicePipelineStateDidChange()
{
    updateProcessingCard(VoiceTranscriptionService::shared().state().kind
        == VoiceTranscriptionService::State::Kind::transcribing);
}

void SearchPanelController::updateProcessingCard(bool transcribing)
{
    // Nothing happens when the card already matches, so repeated notifications are harmless.
    if (!m_model || m_model->showsProcessingCard() == transcribing)
        return;
    m_model->setShowsProcessingCard(transcribing);
    updateProcessingAnimation();
    if (!m_window || !m_window->isVisible())
        return;
    // A new processing card hides the empty-state text; when transcription ends, the current query
    // is read again from the store.
    if (transcribing)
        updateEmptyState();
    else
        reloadWithQuery(m_currentQuery);
}

// One timer drives the processing card, and only while that card is on the screen.
void SearchPanelController::updateProcessingAnimation()
{
    const bool shown = m_model && m_model->showsProcessingCard() && m_window && m_window->isVisible();
    // Starts a single timer when the card becomes visible and cancels it when it goes away, so at
    // most one runs.
    if (shown && !m_processingAnimation) {
        m_processingStarted = m_clock.monotonicNow();
        // Ticks about 30 times a second; the phase is the time since the start, and only row 0,
        // the processing card, is repainted.
        m_processingAnimation = m_clock.scheduleRepeating(1.0 / 30, this, [this] {
            if (!m_window || !m_window->isVisible() || !m_model->showsProcessingCard())
                return;
            m_delegate->setProcessingPhase(m_clock.monotonicNow() - m_processingStarted);
            m_collectionView->viewport()->update(m_collectionView->visualRect(m_model->index(0)));
        });
    } else if (!shown && m_processingAnimation) {
        m_processingAnimation->cancel();
        m_processingAnimation.reset();
    }
}

void SearchPanelController::installClickOutsideMonitor()
{
    removeClickOutsideMonitor();
    // The monitor is only a flag that windowDidDeactivate checks.
    m_clickOutsideMonitor = true;
}

void SearchPanelController::removeClickOutsideMonitor()
{
    m_clickOutsideMonitor = false;
}

void SearchPanelController::windowDidDeactivate()
{
    if (!m_clickOutsideMonitor)
        return;
    // Activation moves to our own popup, menu or dialog within the same turn; only when none of
    // our windows is active on the next turn did the click go to another program.
    QPointer<SearchPanelController> self(this);
    MainThread::post([self] {
        if (!self || !self->m_clickOutsideMonitor || !self->m_window || !self->m_window->isVisible()
            || self->m_window->isHiding())
            return;
        if (QApplication::activeWindow() || QApplication::activePopupWidget() || QApplication::activeModalWidget())
            return;
        self->hide();
    });
}

// MARK: - Search

void SearchPanelController::scheduleSearch(const QString& query)
{
    // An in-flight search is stopped and its dimming undone before the new debounce starts.
    m_search->stop();
    setSearching(false);
    // The query is captured by value, so the search runs with the text as it was at this edit.
    m_search->debounce(searchDebounceSeconds, [this, query] { reloadWithQuery(query); });
}

void SearchPanelController::reloadWithQuery(const QString& query)
{
    // Without a store nothing is read; the empty state explains instead.
    if (!m_clipStore) {
        updateEmptyState(); // says why there is no history
        return;
    }
    // Blank queries neither dim the cards nor spin.
    if (!isBlank(query))
        setSearching(true);
    m_search->readFirstPage(m_clipStore, query, dbPageSize, [this](std::vector<ClipRecord> records, bool failed) {
        // A short page means the store has nothing more: with a page size of 100 and 40 rows
        // returned, no further page is read.
        const bool exhausted = records.size() < size_t(dbPageSize);
        applyResults(std::move(records), exhausted, failed);
    });
}

void SearchPanelController::applyResults(std::vector<ClipRecord> records, bool exhausted, bool failed)
{
    setSearching(false);
    // A store page can be longer than the displayed page; the surplus stays in the model for
    // showMore.
    const int shown = std::min(int(records.size()), pageSize);
    m_allResultsFetched = exhausted;
    m_movesAwaitingPage = 0;
    m_lastSearchFailed = failed;
    // The query is taken from the field as it reads now, which later pages and the empty state
    // use.
    m_currentQuery = m_searchField ? m_searchField->text() : QString();
    // Focus, cursor and selection are captured before the model is reset and restored at the end,
    // so typing continues where it was.
    const bool fieldFocused = m_window && m_searchField && m_window->focusWidget() == m_searchField;
    const int cursor = m_searchField ? m_searchField->cursorPosition() : 0;
    const int selectionStart = m_searchField ? m_searchField->selectionStart() : -1;
    const int selectionLength = m_searchField ? m_searchField->selectionLength() : 0;

    m_model->setResults(std::move(records), shown);
    // Offset of the first record row, past the processing card when that is shown.
    const int offset = m_model->processingOffset();
    const auto& results = m_model->results();
    if (!results.empty()) {
        // Selects the first record without centring; the row scrolls to it only when the field
        // does not have focus.
        selectItem(offset, false);
        if (!fieldFocused)
            scrollItemToLeftEdge(offset);
    }
    if (m_pendingRevealHash) {
        const QString hash = *m_pendingRevealHash;
        m_pendingRevealHash.reset();
        // The index in results is converted to a row by adding the offset, and only displayed rows
        // count.
        const auto it = std::find_if(results.begin(), results.end(), [&](const ClipRecord& r) { return r.dataHash == hash; });
        const int i = int(it - results.begin());
        if (it != results.end() && i < m_model->displayedCount())
            selectItem(i + offset, true);
    }
    updateEmptyState();
    if (fieldFocused) {
        m_searchField->setFocus(Qt::OtherFocusReason);
        if (selectionStart >= 0 && selectionLength > 0)
            m_searchField->setSelection(selectionStart, selectionLength);
        else
            m_searchField->setCursorPosition(cursor);
    }
}

QString SearchPanelController::emptyHistoryText()
{
    // Names the recorded voice shortcut when there is one; otherwise points to the tray menu.
    const std::optional<QString> shortcut = ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voice);
    if (!shortcut)
        return QStringLiteral("No recordings yet \u2014 start your first voice recording from the tray menu");
    return QStringLiteral("No recordings yet \u2014 press ") + *shortcut
        + QStringLiteral(" to start your first voice recording");
}

void SearchPanelController::updateEmptyState()
{
    if (!m_emptyStateLabel)
        return;
    // The label shows only when there are no records and no processing card. Texts are chosen in
    // order: read error, missing store, store notice for a blank query, no match, empty history.
    if (m_model->results().empty() && !m_model->showsProcessingCard()) {
        if (m_lastSearchFailed)
            m_emptyStateLabel->setText(readErrorText());
        else if (!m_clipStore)
            m_emptyStateLabel->setText(m_storeNotice.isEmpty() ? QStringLiteral("The history is not available.") : m_storeNotice);
        else if (!m_storeNotice.isEmpty() && isBlank(m_currentQuery))
            m_emptyStateLabel->setText(m_storeNotice);
        else if (!isBlank(m_currentQuery))
            m_emptyStateLabel->setText(noMatchText());
        else
            m_emptyStateLabel->setText(emptyHistoryText());
        m_emptyStateLabel->show();
    } else {
        m_emptyStateLabel->hide();
    }
}

void SearchPanelController::setSearching(bool searching)
{
    // Unchanged state returns early, so the spinner and fade are not restarted.
    if (searching == m_isSearching)
        return;
    m_isSearching = searching;
    if (m_spinner) {
        if (searching)
            m_spinner->startAnimation();
        else
            m_spinner->stopAnimation();
    }
    if (!m_dimming)
        return;
    m_dimming->stop();
    // Starts from the current opacity, so reversing in the middle of a fade does not jump.
    m_dimming->setStartValue(m_delegate->opacity());
    m_dimming->setEndValue(searching ? kDimmedOpacity : 1.0);
    m_dimming->start();
}

void SearchPanelController::updateClearButtonVisibility()
{
    if (m_clearButton)
        m_clearButton->setVisible(m_searchField && !m_searchField->text().isEmpty());
}

void SearchPanelController::clearSearch()
{
    if (m_searchField)
        m_searchField->clear();
    updateClearButtonVisibility();
    reloadWithQuery(QString());
}

void SearchPanelController::redirectToSearchField(QKeyEvent* event)
{
    if (!m_searchField)
        return;
    if (m_window && m_window->focusWidget() != m_searchField)
        m_searchField->setFocus(Qt::OtherFocusReason);
    // A copy is sent so the caller keeps its own event; the unique_ptr frees the copy afterwards.
    std::unique_ptr<QEvent> copy(event->clone());
    QCoreApplication::sendEvent(m_searchField, copy.get());
}

// MARK: - Selection

std::optional<int> SearchPanelController::selectedItem() const
{
    if (!m_collectionView)
        return std::nullopt;
    const QModelIndexList selected = m_collectionView->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return std::nullopt;
    // Only the first selected row is used.
    return selected.first().row();
}

void SearchPanelController::selectItem(int item, bool centre)
{
    const QModelIndex index = m_model->index(item);
    if (!index.isValid())
        return;
    m_collectionView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    if (!centre)
        return;
    // The layout is brought up to date first so the card's rectangle is current.
    m_collectionView->layoutNow();
    const QRect card = m_collectionView->cardRect(index);
    QScrollBar* hbar = m_collectionView->horizontalScrollBar();
    // Moves the card's centre to the middle of the viewport: with a viewport 800 wide and the
    // centre at x 1000, the value grows by 600.
    hbar->setValue(hbar->value() + card.center().x() - m_collectionView->viewport()->width() / 2);
}

void SearchPanelController::scrollItemToLeftEdge(int item)
{
    const QModelIndex index = m_model->index(item);
    if (!index.isValid())
        return;
    m_collectionView->layoutNow();
    QScrollBar* hbar = m_collectionView->horizontalScrollBar();
    // cardRect is in viewport coordinates, so adding its left edge puts the card flush left.
    hbar->setValue(hbar->value() + m_collectionView->cardRect(index).left());
}

void SearchPanelController::moveSelectionLeft()
{
    if (!m_collectionView || m_model->results().empty())
        return;
    // With no selection this selects row 0; the row never goes below 0.
    const int next = std::max(selectedItem().value_or(0) - 1, 0);
    selectItem(next, true);
}

void SearchPanelController::moveSelectionRight()
{
    if (!m_collectionView || m_model->results().empty())
        return;
    // The last row counts the processing card: 20 displayed records after a card gives row 20.
    const int last = m_model->displayedCount() + m_model->processingOffset() - 1;
    // With no selection the move lands on row 0.
    const int wanted = selectedItem().value_or(-1) + 1;
    if (wanted > last) {
        // Past the last card while more may come: the press waits for the next page, not lost.
        loadMoreIfNeeded();
        if (m_isLoadingMore)
            ++m_movesAwaitingPage;
        return;
    }
    selectItem(wanted, true);
    // Prefetches when the selection comes within three rows of the end: with 20 displayed,
    // reaching row 17 asks for more.
    if (wanted >= m_model->displayedCount() - 3)
        loadMoreIfNeeded();
}

void SearchPanelController::confirmSelection()
{
    const std::optional<int> selected = selectedItem();
    // Confirm with nothing selected, or on a row with no record, closes the panel; the processing
    // card does nothing.
    if (!m_collectionView || !selected) {
        hide();
        return;
    }
    if (m_model->showsProcessingCard() && *selected == 0)
        return;
    const ClipRecord* record = clipRecord(*selected);
    if (!record) {
        hide();
        return;
    }
    showTranscriptPreview(*record, std::nullopt);
}

void SearchPanelController::pasteSelectionInOppositeMode()
{
    const std::optional<int> selected = selectedItem();
    const ClipRecord* record = m_collectionView && selected ? clipRecord(*selected) : nullptr;
    if (!record) {
        // No record under the selection: falls back to confirmSelection, which hides or does
        // nothing.
        confirmSelection();
        return;
    }
    pasteAndHide(*record, pasteMode(true));
}

const ClipRecord* SearchPanelController::clipRecord(int item) const
{
    return m_model ? m_model->clipRecord(item) : nullptr;
}

// MARK: - Paging

void SearchPanelController::loadMoreIfNeeded()
{
    if (m_isLoadingMore || !m_collectionView)
        return;
    // Nothing to load once every held record is displayed and the store is exhausted.
    if (m_model->displayedCount() >= int(m_model->results().size()) && m_allResultsFetched)
        return;
    m_collectionView->layoutNow();
    const QScrollBar* hbar = m_collectionView->horizontalScrollBar();
    const int visibleWidth = m_collectionView->viewport()->width();
    const double contentWidth = hbar->maximum() + visibleWidth;
    if (contentWidth <= 0)
        return;
    const double visibleMaxX = hbar->value() + visibleWidth;
    // Loads only when the visible right edge is within half a viewport of the content's end: with
    // 800 visible of 3000, from value 1800.
    if (visibleMaxX < contentWidth - 0.5 * visibleWidth)
        return;
    m_isLoadingMore = true;
    // Bumping the step marks completions from older loads as stale.
    ++m_pagingStep;
    // Rows already held are shown first; the store is read only when none are left.
    if (m_model->displayedCount() < int(m_model->results().size()))
        showMoreLoadedResults();
    else
        fetchNextDBPage();
}

void SearchPanelController::showMoreLoadedResults()
{
    m_model->showMore(pageSize);
    pageInserted();
}

void SearchPanelController::pageInserted()
{
    // The insertion is complete once the row has been laid out on the next turn. A search started
    // meanwhile does not keep the step open: only a newer step does.
    QPointer<SearchPanelController> self(this);
    const quint64 step = m_pagingStep;
    MainThread::post([self, step] {
        if (!self || self->m_pagingStep != step)
            return;
        self->m_isLoadingMore = false;
        // The presses that waited for this page move on into it, and may ask for the next.
        for (int waiting = std::exchange(self->m_movesAwaitingPage, 0); waiting > 0; --waiting)
            self->moveSelectionRight();
    });
}

void SearchPanelController::fetchNextDBPage()
{
    if (!m_clipStore) {
        // Without a store the load ends at once, so later scrolls can try again.
        m_isLoadingMore = false;
        return;
    }
    const quint64 step = m_pagingStep;
    // The next page starts after the records already held.
    m_search->readFurtherPage(m_clipStore, m_currentQuery, dbPageSize, int(m_model->results().size()),
        [this, step](std::vector<ClipRecord> rows, bool current) {
            if (!current) {
                // The flag is cleared only when no newer load has started since this one.
                if (m_pagingStep == step)
                    m_isLoadingMore = false; // the stale page is dropped
                m_movesAwaitingPage = 0;
                return;
            }
            if (rows.empty()) {
                m_allResultsFetched = true;
                m_isLoadingMore = false;
                m_movesAwaitingPage = 0;
                return;
            }
            // A full page may have more behind it; a short one ends paging.
            m_allResultsFetched = rows.size() < size_t(dbPageSize);
            m_model->append(std::move(rows), pageSize);
            pageInserted();
        });
}

// MARK: - Scrolling and dragging

void SearchPanelController::scrollViewDidScroll()
{
    m_rowScroller->revealHorizontalScrollerTemporarily();
    loadMoreIfNeeded();
}

bool SearchPanelController::eventFilter(QObject* watched, QEvent* event)
{
    // Only the cards' viewport is handled here; all other objects get default filtering.
    if (!m_collectionView || watched != m_collectionView->viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton
            && mouse->modifiers().testFlag(Qt::ShiftModifier)) {
            m_rowScroller->cancelPan(); // its release is not a click
            handleShiftDoubleClick(mouse->position().toPoint());
            // Returning true for presses keeps them from the view, so the view never changes the
            // selection itself.
            return true;
        }
        m_collectionView->setFocus(Qt::MouseFocusReason);
        if (mouse->button() == Qt::LeftButton)
            m_rowScroller->handleCollectionPan(*mouse);
        // Selection is the panel's: a right click opens the menu without selecting.
        return true;
    }
    case QEvent::MouseMove:
        m_rowScroller->handleCollectionPan(*static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Releases count only for a left-button press that the scroller saw.
        if (mouse->button() != Qt::LeftButton || !m_rowScroller->isPanPressed())
            return true;
        if (m_rowScroller->handleCollectionPan(*mouse))
            return true; // a drag ended: no click
        if (mouse->modifiers().testFlag(Qt::ShiftModifier)) {
            // Only selects: a preview opened now would take the second click of a Shift+double-click.
            if (const std::optional<int> item = findIndexPath(mouse->position().toPoint()))
                m_collectionView->selectionModel()->setCurrentIndex(m_model->index(*item), QItemSelectionModel::ClearAndSelect);
        } else {
            handleSingleClick(mouse->position().toPoint());
        }
        return true;
    }
    case QEvent::Wheel:
        m_rowScroller->scrollByWheel(*static_cast<QWheelEvent*>(event));
        // The scroller turns wheel input into horizontal movement of the row.
        return true;
    default:
        return QObject::eventFilter(watched, event);
    }
}

// MARK: - Clicks, menu and paste-back

std::optional<int> SearchPanelController::findIndexPath(const QPoint& viewportPoint) const
{
    if (!m_collectionView)
        return std::nullopt;
    const QModelIndex index = m_collectionView->indexAt(viewportPoint);
    if (!index.isValid())
        return std::nullopt;
    return index.row();
}

void SearchPanelController::handleSingleClick(const QPoint& viewportPoint)
{
    const std::optional<int> item = findIndexPath(viewportPoint);
    if (!item)
        return;
    const ClipRecord* record = clipRecord(*item);
    m_collectionView->selectionModel()->setCurrentIndex(m_model->index(*item), QItemSelectionModel::ClearAndSelect);
    // The row is selected even when it holds no record; a preview opens only for a record.
    if (record)
        showTranscriptPreview(*record, *item);
}

void SearchPanelController::handleShiftDoubleClick(const QPoint& viewportPoint)
{
    const std::optional<int> item = findIndexPath(viewportPoint);
    if (const ClipRecord* record = item ? clipRecord(*item) : nullptr)
        pasteAndHide(*record, pasteMode(true));
}

QMenu* SearchPanelController::contextMenu(const QPoint& viewportPoint)
{
    const std::optional<int> item = findIndexPath(viewportPoint);
    if (!item)
        return nullptr;
    const ClipRecord* record = clipRecord(*item);
    if (!record)
        return nullptr;
    // Records without an id get tag 0, which recordForTag never matches.
    const qint64 tag = record->id.value_or(0);
    auto* menu = new QMenu(m_collectionView);
    // The menu deletes itself when closed, so no owner has to free it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    DarkControls::applyMenu(*menu);
    QPointer<SearchPanelController> self(this);
    // Each entry carries the tag, not a record pointer: the results can be replaced before a
    // choice is made, and recordForTag looks the record up again when it fires.
    auto add = [&](const QString& title, void (SearchPanelController::*action)(qint64)) {
        QAction* entry = menu->addAction(title);
        entry->setData(tag);
        connect(entry, &QAction::triggered, this, [self, action, tag] {
            if (self)
                ((*self).*action)(tag);
        });
    };
    add(record->isPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), &SearchPanelController::togglePin);
    add(QStringLiteral("Preview Transcript"), &SearchPanelController::previewTranscript);
    add(QStringLiteral("Paste Transcript"), &SearchPanelController::pasteTranscript);
    menu->addSeparator();
    add(QStringLiteral("Delete"), &SearchPanelController::deleteClip);
    return menu;
}

const ClipRecord* SearchPanelController::recordForTag(qint64 tag) const
{
    // Records without an id never match.
    for (const ClipRecord& record : results())
        if (record.id && *record.id == tag)
            return &record;
    return nullptr;
}

void SearchPanelController::reloadCurrentQuery()
{
    reloadWithQuery(m_searchField ? m_searchField->text() : QString());
}

void SearchPanelController::togglePin(qint64 tag)
{
    const ClipRecord* record = recordForTag(tag);
    if (!record)
        return;
    // Store errors are logged and end here without a reload; with no store the reload still runs.
    if (m_clipStore) {
        try {
            if (record->isPinned)
                m_clipStore->unpinClip(tag);
            else
                m_clipStore->pinClip(tag);
        } catch (const std::exception& error) {
            qCWarning(lcSearchPanel).noquote() << "pin toggle error:" << error.what();
            return;
        }
    }
    reloadCurrentQuery();
}

void SearchPanelController::previewTranscript(qint64 tag)
{
    if (const ClipRecord* record = recordForTag(tag))
        showTranscriptPreview(*record, std::nullopt);
}

void SearchPanelController::pasteTranscript(qint64 tag)
{
    if (const ClipRecord* record = recordForTag(tag))
        pasteAndHide(*record, pasteMode(false));
}

void SearchPanelController::deleteClip(qint64 tag)
{
    // Same pattern as togglePin: a failed delete is logged and leaves the results as they are.
    if (m_clipStore) {
        try {
            m_clipStore->deleteById(tag);
        } catch (const std::exception& error) {
            qCWarning(lcSearchPanel).noquote() << "delete error:" << error.what();
            return;
        }
    }
    reloadCurrentQuery();
}

PasteMode SearchPanelController::pasteMode(bool oppositeMode)
{
    const PasteMode chosen = Settings::shared().defaultPasteMode();
    if (!oppositeMode)
        return chosen;
    // The opposite mode flips rich to plain, and any other default to rich.
    return chosen == PasteMode::rich ? PasteMode::plain : PasteMode::rich;
}

void SearchPanelController::pasteAndHide(ClipRecord record, PasteMode mode)
{
    m_search->cancelDebounce();
    // The paste target is read before the panel hides.
    const std::optional<QString> target = AppDetector::shared().lastFrontmostApp();
    m_preview->closePreview();
    removeClickOutsideMonitor();
    if (m_window)
        m_window->orderOut();
    updateProcessingAnimation();
    clearPanelResults();
    QPointer<SearchPanelController> self(this);
    // The record is copied into the task, since clearPanelResults has already emptied the model;
    // the paste runs on the next turn.
    MainThread::post([self, record, mode, target] {
        if (!self)
            return;
        if (self->m_pasteService)
            self->m_pasteService->paste(record, target, mode);
        if (record.id && self->m_clipStore) {
            try {
                // A failed last-used update is ignored; the paste has already been made.
                self->m_clipStore->touchLastUsed(*record.id);
            } catch (const std::exception&) {
            }
        }
    });
}

void SearchPanelController::triggerVoiceTranscription()
{
    removeClickOutsideMonitor();
    if (m_window)
        m_window->orderOut();
    updateProcessingAnimation();
    clearPanelResults();
    // Stays true until the posted start has run, so the capture keeper still holds the captured
    // window after the panel is gone.
    m_startingRecording = true;
    QPointer<SearchPanelController> self(this);
    MainThread::post([self] {
        VoiceRecordingPanelController::shared().startRecording(std::nullopt,
            VoiceRecordingPanelController::FinalizeIntent::paste);
        if (self)
            self->m_startingRecording = false;
    });
}

// MARK: - Preview

void SearchPanelController::showTranscriptPreview(ClipRecord record, std::optional<int> anchorIndexPath)
{
    const QString text = record.textContent.value_or(QString());
    // A record without text opens no preview.
    if (text.isEmpty() || !m_collectionView)
        return;
    QRect anchor;
    auto cardAt = [&](int item) {
        const QModelIndex index = m_model->index(item);
        if (!index.isValid())
            return false;
        const QRect card = m_collectionView->cardRect(index);
        anchor = QRect(m_collectionView->viewport()->mapToGlobal(card.topLeft()), card.size());
        return true;
    };
    // Anchors to the given row, else the selected row, else the whole list, all in global
    // coordinates.
    if (!(anchorIndexPath && cardAt(*anchorIndexPath)) && !(selectedItem() && cardAt(*selectedItem())))
        anchor = QRect(m_collectionView->mapToGlobal(QPoint(0, 0)), m_collectionView->size());

    QRect field;
    // The field's chrome frame, in global coordinates, is passed to the preview along with the
    // anchor.
    if (QWidget* chrome = m_searchField ? m_searchField->parentWidget() : nullptr)
        field = QRect(chrome->mapToGlobal(QPoint(0, 0)), chrome->size());
    m_preview->open(std::move(record), anchor, field, m_window);
}
