/*
 * Drives the floating AI assist window: askAI adds an in-memory entry, shows it and streams a chat
 * answer into it. A question first gathers clipboard context on a pool thread (gatherClipContext).
 * sendRequest then builds the messages on the main thread, and each streamed fragment is added to
 * the entry and, where possible, appended to the web view. m_requestGeneration and
 * m_streamingEntry together decide whether a late context or a stream still belongs to the newest
 * question, and cancelStreaming advances the generation. ensureWindow builds the window lazily,
 * and one event filter on the window and on the companion panel keeps their stacking, placement
 * and Escape handling in step.
 */
#include "UI/AIAssist/AIAssistWindowController.h"

#include "Foundation/Clock.h"
#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Utilities/Prompts.h"
#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Storage/ClipStore.h"
#include "Storage/MediaFileManager.h"
#include "UI/AIAssist/AIAssistPlacement.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/FloatingWindows.h"
#include "UI/ScreenPlacement.h"
#include "UI/SymbolCatalog.h"
#include "UI/WindowPresentation.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QtConcurrent>
#include <QImage>
#include <QKeyEvent>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QLoggingCategory>
#include <QPainter>
#include <QTabBar>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcAIAssist, "AIAssist")

using namespace AIAssistColors;

namespace {

// Maps an absent string to an empty one, so callers need only test isEmpty.
QString trimmed(const std::optional<QString>& s)
{
    return s ? s->trimmed() : QString();
}

// Positions after each user-perceived character.
QList<qsizetype> graphemeEnds(const QString& text)
{
    // Each boundary after the start is an end offset in UTF-16 units. For "e" plus a combining
    // accent followed by "x", the list is {2, 3}, so its size is the character count and ends[k-1]
    // is the length of the first k characters. An empty text gives an empty list.
    QList<qsizetype> ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toStart();
    while (finder.toNextBoundary() > 0)
        ends.append(finder.position());
    return ends;
}

// Removes each 't' (the time-zone field in Qt format strings) from the locale's long time format
// and trims the space it leaves, so the time is shown without a zone.
QString mediumTime(const QDateTime& time)
{
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale().toString(time.time(), format.trimmed());
}

// Builds "#id — source — time". A clip without an id shows "#?", and an empty source app is left
// out together with its separator. createdAt is in seconds, hence the ×1000 for milliseconds.
QString clipLabel(const ClipRecord& clip)
{
    QString label = QStringLiteral("#") + (clip.id ? QString::number(*clip.id) : QStringLiteral("?")) + QStringLiteral(" — ");
    const QString source = trimmed(clip.sourceApp);
    if (!source.isEmpty())
        label += source + QStringLiteral(" — ");
    return label + mediumTime(QDateTime::fromMSecsSinceEpoch(qint64(clip.createdAt * 1000)));
}

QRect availableAreaOf(const QWidget& widget)
{
    return ScreenPlacement::freeArea(widget.screen());
}

} // namespace

// The controller is allocated once and never deleted, so it outlives every caller. Its window is
// released through the aboutToQuit connection rather than through the destructor.
AIAssistWindowController& AIAssistWindowController::shared()
{
    static auto* controller = new AIAssistWindowController();
    return *controller;
}

AIAssistWindowController::AIAssistWindowController()
    : AIAssistWindowController(Dependencies {})
{
}

// Only the chat model and interview prompt providers are filled in here. Client, media and clock
// stay null and are resolved to their shared instances at each use.
AIAssistWindowController::AIAssistWindowController(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
    if (!m_deps.chatModel)
        m_deps.chatModel = [] { return ServerModelConfig::shared().model(ServerModelConfig::Role::chat); };
    if (!m_deps.interviewPrompt)
        m_deps.interviewPrompt = [] { return InterviewProfileStore::shared().currentPrompt(); };
    // The shared controller lives to the end of the process: its window (with the answer's web
    // page) goes at quit, while the web engine's profiles still exist.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AIAssistWindowController::releaseWindow);
}

// Waits for a context gathering still running on the pool. Its queued callback checks a QPointer
// to this object, so it does nothing once the object is gone.
AIAssistWindowController::~AIAssistWindowController()
{
    releaseWindow();
    m_context.waitForFinished();
}

// Cancels first so that no stream callback touches the window being deleted. m_window is a
// QPointer, so after the delete it reads null, a second call finds nothing to do, and the next
// question builds a fresh window.
void AIAssistWindowController::releaseWindow()
{
    cancelStreaming();
    if (m_window) {
        m_window->removeEventFilter(this);
        delete m_window;
    }
}

// Moves the event filter from the previous panel to the new one; a null panel only detaches the
// old one.
void AIAssistWindowController::setCompanionPanel(QWidget* panel)
{
    if (m_companion)
        m_companion->removeEventFilter(this);
    m_companion = panel;
    if (panel)
        panel->installEventFilter(this);
}

// Does nothing unless the window exists and the panel is visible. When AIAssistPlacement returns
// the current frame, the minimum size and geometry are left untouched.
void AIAssistWindowController::placeBesideCompanion()
{
    if (!m_window || !m_companion || !m_companion->isVisible())
        return;
    const QSize minimum(AIAssistWindow::minimumWidth, AIAssistWindow::minimumHeight);
    const QRect placed = AIAssistPlacement::place(m_window->frameGeometry(), minimum,
        m_companion->frameGeometry(), availableAreaOf(*m_companion));
    if (placed == m_window->frameGeometry())
        return;
    // Where the screen has no room for both at the window's minimum, it is cut below it to keep
    // clear of the panel; the user's resizing then stops at that size.
    m_window->setMinimumSize(minimum.boundedTo(placed.size()));
    m_window->setGeometry(placed); // frameless: the frame is the window
    FloatingWindows::keepWhereAsked(m_window);
}

// A hidden panel leaves the stacking alone. Otherwise the window is raised only when it is visible
// and the panel need not go over it; in every other case the panel is raised above it.
void AIAssistWindowController::raiseCompanion()
{
    if (!m_companion || !m_companion->isVisible())
        return;
    if (m_window && m_window->isVisible()
        && !AIAssistPlacement::panelGoesOver(m_window->frameGeometry(), QSize(AIAssistWindow::minimumWidth, AIAssistWindow::minimumHeight),
            m_companion->frameGeometry(), availableAreaOf(*m_companion)))
        m_window->raise();
    else
        m_companion->raise();
}

bool AIAssistWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // The recording panel floats over this window: whenever the window manager brings this
    // window up (shown, clicked, activated), the panel goes back on top of it.
    // The panel shown again over the window: the window moves clear of it, or covers as little
    // of it as it can and stays over it.
    if (watched == m_companion && event->type() == QEvent::Show && m_window && m_window->isVisible()) {
        // Queued so that placement and raising run after the panel's Show event has been fully
        // handled.
        QMetaObject::invokeMethod(this, [this] {
            placeBesideCompanion();
            raiseCompanion();
        }, Qt::QueuedConnection);
    }
    // Events arrive both from the widget and from its QWindow, which ensureWindow also filters.
    // Key presses and clicks inside the web view come through the QWindow.
    if (m_window && (watched == m_window || watched == m_window->windowHandle())) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::WindowActivate:
        case QEvent::MouseButtonPress:
            // Queued so that the panel is raised after the window manager has finished bringing
            // this window up.
            QMetaObject::invokeMethod(this, &AIAssistWindowController::raiseCompanion, Qt::QueuedConnection);
            break;
        case QEvent::WindowDeactivate:
            // The user went to another window: coming back, the window before is that one, which
            // the window manager knows better. With no window of ours active and the desktop still
            // showing this one active, the window manager only took the keyboard away for a moment
            // (a click on the window can make it do so): the window before stands.
            if (watched == m_window) {
                const auto front = Workspace::shared().frontmostApplication();
                // A missing frontmost application also forgets the window before.
                if (QApplication::activeWindow() || !front || front->window != quint32(m_window->winId()))
                    m_windowBefore = 0;
            }
            break;
        case QEvent::KeyPress:
            // Escape closes the window, wherever its focus is (the web view's too).
            if (watched != m_window && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
                && static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
                // Returning true keeps the Escape away from the focused widget. The close is
                // queued so it runs after this key event has been dispatched.
                QMetaObject::invokeMethod(this, &AIAssistWindowController::closeTapped, Qt::QueuedConnection);
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Null when nothing has been asked yet (m_currentIndex starts at -1) or when the index is out of
// range.
std::shared_ptr<AIAssistEntry> AIAssistWindowController::currentEntry() const
{
    if (m_currentIndex < 0 || m_currentIndex >= int(m_entries.size()))
        return nullptr;
    return m_entries[size_t(m_currentIndex)];
}

// Compares ids, not pointers; a null on either side is never current.
bool AIAssistWindowController::isCurrent(const std::shared_ptr<AIAssistEntry>& entry) const
{
    const auto current = currentEntry();
    return current && entry && current->id == entry->id;
}

// The window must exist before rendering. The old stream is cancelled before the new entry is
// pushed, so the superseded entry is marked done and the history is reloaded first. The new entry
// then becomes current as the last element, and the tab is switched before rendering so that the
// answer view is the one drawn.
void AIAssistWindowController::askAI(const QString& prompt, const std::optional<QByteArray>& imageData,
    const std::optional<QString>& attachedWindowSummary, const QImage& attachedThumbnail,
    const std::optional<QString>& customPromptPrefix, const std::optional<QDateTime>& recordingStartedAt)
{
    ensureWindow();
    cancelStreaming();
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::shared();
    auto entry = std::make_shared<AIAssistEntry>(prompt, attachedWindowSummary, attachedThumbnail, clock.nowDateTime());
    m_entries.push_back(entry);
    m_currentIndex = int(m_entries.size()) - 1;
    switchTo(Tab::answer);
    renderCurrent();
    refreshSegmentLabels();
    showAndFocus();
    startStreaming(entry, imageData, customPromptPrefix, recordingStartedAt);
}

void AIAssistWindowController::cancelStreaming()
{
    // Nothing to do when there is neither a stream nor a request still gathering its context.
    if (!m_streamingTask && !m_streamingEntry)
        return;
    // A cancelled stream emits nothing more: the superseded entry ends here with what it has. A
    // request still gathering its context is never sent.
    ++m_requestGeneration;
    if (m_streamingTask)
        m_streamingTask->cancel();
    m_streamingTask.reset();
    // Only an entry that is still streaming becomes done; an entry in error keeps its state and
    // message.
    if (auto entry = std::exchange(m_streamingEntry, nullptr); entry && entry->state == AIAssistEntry::State::streaming) {
        entry->state = AIAssistEntry::State::done;
        if (isCurrent(entry))
            updateStatus();
        reloadHistory();
    }
}

void AIAssistWindowController::startStreaming(const std::shared_ptr<AIAssistEntry>& entry,
    const std::optional<QByteArray>& imageData, const std::optional<QString>& customPromptPrefix,
    const std::optional<QDateTime>& recordingStartedAt)
{
    // Set before the gathering starts, so that cancelStreaming, called for a newer question, can
    // end this entry even though no stream exists yet.
    m_streamingEntry = entry;
    updateStatus();
    // The clip context reads the database and media files and re-encodes images: off the main
    // thread. The request goes when it is ready, unless a newer question came meanwhile.
    const quint64 generation = ++m_requestGeneration;
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::shared();
    ClipStore* store = m_clipStore;
    MediaFileManager* media = m_deps.media ? m_deps.media : &MediaFileManager::shared();
    const double now = clock.now();
    // The lambda captures store, media, now and the generation by value, so the worker thread
    // reads no member of the controller.
    QPointer<AIAssistWindowController> self = this;
    // The future is kept so that the destructor can wait for it; a newer run replaces it without
    // waiting.
    m_context = QtConcurrent::run([=] {
        ClipContext context = gatherClipContext(store, *media, now, recordingStartedAt);
        QMetaObject::invokeMethod(qApp, [=, context = std::move(context)] {
            // A superseded or destroyed request stops here. For example, question A gathers as
            // generation 4, question B's cancel makes it 5 and its start makes it 6, so A's
            // callback sees 6 ≠ 4 and sends nothing.
            if (!self || self->m_requestGeneration != generation || self->m_streamingEntry != entry)
                return;
            self->sendRequest(entry, imageData, customPromptPrefix, context);
        }, Qt::QueuedConnection);
    });
}

void AIAssistWindowController::sendRequest(const std::shared_ptr<AIAssistEntry>& entry,
    const std::optional<QByteArray>& imageData, const std::optional<QString>& customPromptPrefix,
    const ClipContext& context)
{
    const Prompts& prompts = Prompts::shared();
    const Settings& settings = Settings::shared();
    // An empty custom prefix still replaces the saved one; composeUserContent then leaves it out.
    const QString prefix = customPromptPrefix ? *customPromptPrefix : settings.aiAssistSystemPrompt();

    ChatStreamParameters parameters;
    parameters.model = m_deps.chatModel();
    // Message order: the fixed system prompt, then the interview profile's prompt if there is one,
    // then the composed user content.
    parameters.messages.push_back({ QStringLiteral("system"), prompts.aiAssist.system });
    if (const std::optional<QString> interview = m_deps.interviewPrompt())
        parameters.messages.push_back({ QStringLiteral("system"), *interview });
    parameters.messages.push_back({ QStringLiteral("user"), composeUserContent(prefix, entry->prompt, context.textBlock) });
    parameters.imageData = imageData;
    parameters.additionalImages = context.images;
    parameters.imageDetail = QStringLiteral("auto");
    parameters.maxTokens = settings.ragMaxOutputTokens();
    parameters.reasoningEffort = settings.reasoningEffort();

    OpenAIClient& client = m_deps.client ? *m_deps.client : OpenAIClient::shared();
    // The stream is owned here. Resetting m_streamingTask in cancelStreaming destroys it, which
    // also ends these connections.
    m_streamingTask = client.streamChatCompletion(std::move(parameters), AIUsageCategory::chat);
    connect(m_streamingTask.get(), &ChatCompletionStream::fragment, this, [this, entry](const QString& fragment) {
        // The entry collects every fragment even while another entry or the history tab is
        // showing, so switching back renders the whole answer.
        entry->response += fragment;
        if (!isCurrent(entry) || m_currentTab != Tab::answer)
            return;
        // The page already shows the answer up to this fragment: it takes only the fragment.
        if (m_window && m_shownIn == m_window->responseWebView() && m_shownAnswer.lock() == entry
            && m_shownLength + fragment.size() == entry->response.size()) {
            m_shownLength = entry->response.size();
            m_window->responseWebView()->appendMarkdown(fragment);
        } else {
            renderResponse();
        }
    });
    connect(m_streamingTask.get(), &ChatCompletionStream::finished, this, [this, entry] { streamEnded(entry, std::nullopt); });
    connect(m_streamingTask.get(), &ChatCompletionStream::failed, this,
        [this, entry](const OpenAIFailure& failure) { streamEnded(entry, failure); });
}

// Clears m_streamingEntry only while it is still this entry, since a newer question may already
// have replaced it.
void AIAssistWindowController::streamEnded(const std::shared_ptr<AIAssistEntry>& entry, const std::optional<OpenAIFailure>& failure)
{
    if (m_streamingEntry == entry)
        m_streamingEntry.reset();
    if (failure) {
        // Every failure is shown, also a cancellation by a change of credentials or an idle time-out.
        entry->state = AIAssistEntry::State::error;
        entry->errorMessage = failure->description();
        qCInfo(lcAIAssist) << "answer failed:" << entry->errorMessage;
        if (isCurrent(entry)) {
            renderResponse();
            updateStatus();
        }
    } else {
        // An entry that a cancellation already set to done keeps that state, and so does one in
        // error.
        if (entry->state == AIAssistEntry::State::streaming)
            entry->state = AIAssistEntry::State::done;
        if (isCurrent(entry))
            updateStatus();
    }
    reloadHistory();
}

// A main-thread form of the static gatherer, using the injected or shared clock and media manager.
AIAssistWindowController::ClipContext AIAssistWindowController::gatherRecordingClipContext(const std::optional<QDateTime>& since) const
{
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::shared();
    return gatherClipContext(m_clipStore, m_deps.media ? *m_deps.media : MediaFileManager::shared(), clock.now(), since);
}

// Returns an empty context when there is no start time, no store, no positive range or a failed
// fetch. Otherwise it fetches up to clipFetchLimit records, drops the program's own, sorts them
// oldest first, and keeps the first maxTextClips text clips and the first maxImageClips image
// clips that have a media file.
AIAssistWindowController::ClipContext AIAssistWindowController::gatherClipContext(ClipStore* store,
    MediaFileManager& media, double now, const std::optional<QDateTime>& since)
{
    if (!since || !store)
        return {};
    const double start = double(since->toMSecsSinceEpoch()) / 1000.0;
    // A start equal to or later than now gives an empty range.
    if (!(start < now))
        return {};
    std::vector<ClipRecord> records;
    try {
        records = store->fetchByDateRange(start, now, clipFetchLimit);
    } catch (const std::exception& e) {
        qCWarning(lcAIAssist) << "no clip context:" << e.what();
        return {};
    }
    // The program's own transcripts and notes are already in the prompt.
    std::erase_if(records, [](const ClipRecord& r) {
        return r.sourceApp && r.sourceApp->contains(QLatin1String("Veskel"), Qt::CaseInsensitive);
    });
    // stable_sort keeps the store's order among clips with equal times. Sorted oldest first, the
    // limits keep the earliest clips of the recording.
    std::stable_sort(records.begin(), records.end(), [](const ClipRecord& a, const ClipRecord& b) { return a.createdAt < b.createdAt; });
    std::vector<ClipRecord> textClips, imageClips;
    for (const ClipRecord& r : records) {
        if (r.contentType == QLatin1String("image")) {
            // An image clip without a media file is skipped and does not count toward the limit.
            if (r.mediaFileName && imageClips.size() < size_t(maxImageClips))
                imageClips.push_back(r);
        } else if (textClips.size() < size_t(maxTextClips)) {
            textClips.push_back(r);
        }
    }
    ClipContext context;
    for (const ClipRecord& clip : imageClips) {
        try {
            // A file that fails to load, decode or encode adds no image. The number of images that
            // were encoded decides how many clips the text block lists as attached.
            if (auto jpeg = encodeAsJPEG(media.load(*clip.mediaFileName)))
                context.images.append(*jpeg);
        } catch (const std::exception&) {
            // Unreadable or outside the media folder: not attached.
        }
    }
    context.textBlock = formatClipContextBlock(textClips, imageClips, int(context.images.size()));
    return context;
}

std::optional<QString> AIAssistWindowController::formatClipContextBlock(const std::vector<ClipRecord>& textClips,
    const std::vector<ClipRecord>& imageClips, int sentImageCount)
{
    // Returns nothing when there are no clips at all, so no empty heading is sent.
    if (textClips.empty() && imageClips.empty())
        return std::nullopt;
    QStringList lines {
        QStringLiteral("# Clipboard items captured during this recording"),
        QString(),
        QStringLiteral("The user copied the following items while speaking. Use them as additional context when answering."),
        QString(),
    };
    for (const ClipRecord& clip : textClips) {
        lines << QStringLiteral("## Clip ") + clipLabel(clip);
        const QString body = trimmed(clip.textContent);
        const QList<qsizetype> ends = graphemeEnds(body);
        // Truncation counts user-perceived characters. With a limit of 600 and a body of 750
        // characters, the text is cut at ends[599], the end of the 600th character, and the note
        // reports 750.
        if (body.isEmpty())
            lines << QStringLiteral("_(empty text clip)_");
        else if (ends.size() > maxClipCharacters)
            lines << body.left(ends[maxClipCharacters - 1]) + QStringLiteral("\n…(truncated, original %1 chars)").arg(ends.size());
        else
            lines << body;
        lines << QString();
    }
    if (!imageClips.empty()) {
        lines << QStringLiteral("## Images attached");
        for (size_t i = 0; i < imageClips.size(); ++i) {
            // The first sentImageCount image clips are labelled as attached and the rest as not
            // attached.
            lines << QStringLiteral("- Clip ") + clipLabel(imageClips[i]) + QStringLiteral(" — ")
                    + (int(i) < sentImageCount ? QStringLiteral("attached as image input below")
                                               : QStringLiteral("not attached (image limit reached)"));
        }
        lines << QString();
    }
    // Trimming removes the blank line left after the last section.
    return lines.join(QLatin1Char('\n')).trimmed();
}

// Parts are joined by blank lines: the trimmed prefix if it is not empty, the transcript framing,
// the transcript, then the clip block if it contains any non-blank text.
QString AIAssistWindowController::composeUserContent(const QString& userPromptPrefix, const QString& transcript,
    const std::optional<QString>& clipContextBlock)
{
    QStringList parts;
    if (const QString prefix = userPromptPrefix.trimmed(); !prefix.isEmpty())
        parts << prefix;
    parts << Prompts::shared().aiAssist.transcriptFraming;
    parts << transcript;
    if (clipContextBlock && !clipContextBlock->trimmed().isEmpty())
        parts << *clipContextBlock;
    return parts.join(QStringLiteral("\n\n"));
}

// Returns nothing for data that does not decode or a failed write. Images with an alpha channel
// are first painted onto white, because JPEG stores no alpha.
std::optional<QByteArray> AIAssistWindowController::encodeAsJPEG(const QByteArray& rawImageData)
{
    QImage image;
    if (!image.loadFromData(rawImageData) || image.isNull())
        return std::nullopt;
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter(&flat).drawImage(0, 0, image);
        image = flat;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(70);
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

// The short locale time shown in the status line of a finished answer.
QString AIAssistWindowController::formattedTimestamp(const QDateTime& time)
{
    return QLocale().toString(time.time(), QLocale::ShortFormat);
}

// The window.

void AIAssistWindowController::ensureWindow()
{
    // Built on first need, and again after releaseWindow has deleted the previous window.
    if (m_window)
        return;
    m_window = new AIAssistWindow(m_deps.markdownEngine);
    m_window->installEventFilter(this);
    // Clicks on any widget inside (the web view's among them) pass the window's QWindow first.
    m_window->winId();
    m_window->windowHandle()->installEventFilter(this);
    connect(m_window->tabs(), &QTabBar::currentChanged, this, &AIAssistWindowController::segmentChanged);
    connect(m_window->copyButton(), &QToolButton::clicked, this, &AIAssistWindowController::copyTapped);
    connect(m_window->closeButton(), &QToolButton::clicked, this, &AIAssistWindowController::closeTapped);
    connect(m_window->historyTableView(), &QListWidget::clicked, this,
        [this](const QModelIndex& index) { historyRowClicked(index.row()); });
    connect(m_window->historyTableView(), &QListWidget::doubleClicked, this,
        [this](const QModelIndex& index) { historyRowDoubleClicked(index.row()); });
    // The button's original text, restored when the Copied feedback ends.
    m_copyTitle = m_window->copyButton()->text();
}

void AIAssistWindowController::segmentChanged(int index)
{
    // Any index other than History's means the answer tab. Selecting the tab already shown does
    // nothing.
    const Tab tab = index == int(Tab::history) ? Tab::history : Tab::answer;
    if (tab != m_currentTab)
        switchTo(tab);
}

void AIAssistWindowController::switchTo(Tab tab)
{
    m_currentTab = tab;
    if (!m_window)
        return;
    {
        // Blocks currentChanged so that setting the index here does not call segmentChanged again.
        const QSignalBlocker block(m_window->tabs());
        m_window->tabs()->setCurrentIndex(int(tab));
    }
    m_window->answerContainer()->setVisible(tab == Tab::answer);
    m_window->historyContainer()->setVisible(tab == Tab::history);
    if (tab == Tab::answer) {
        renderCurrent();
    } else {
        reloadHistory();
        // With no entries, the empty label replaces the list.
        m_window->historyEmptyLabel()->setVisible(m_entries.empty());
        m_window->historyTableView()->setVisible(!m_entries.empty());
    }
}

void AIAssistWindowController::renderCurrent()
{
    if (!m_window)
        return;
    // The attachment chip appears only for a non-empty window summary. Without a current entry,
    // the chip is hidden, the page is cleared and m_shownAnswer is forgotten, so the next fragment
    // redraws everything.
    if (const auto entry = currentEntry()) {
        const bool chip = entry->attachedWindowSummary && !entry->attachedWindowSummary->isEmpty();
        m_window->attachmentChip()->setVisible(chip);
        if (chip) {
            QLabel* label = m_window->attachmentLabel();
            label->setToolTip(*entry->attachedWindowSummary);
            label->setText(label->fontMetrics().elidedText(*entry->attachedWindowSummary, Qt::ElideMiddle, 480));
            const qreal dpr = m_window->devicePixelRatioF();
            // The thumbnail, or the fallback symbol, is drawn at 14 logical pixels times the
            // device pixel ratio: at a ratio of 2 the image is 28×28 pixels, then marked with that
            // ratio so it shows at 14 points.
            QImage picture = entry->attachedThumbnail.isNull()
                ? SymbolCatalog::image(QStringLiteral("paperclip"), int(14 * dpr), white(0.85))
                : entry->attachedThumbnail.scaled(QSize(14, 14) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            picture.setDevicePixelRatio(dpr);
            m_window->attachmentImageView()->setPixmap(QPixmap::fromImage(picture));
        }
        renderResponse();
        updateStatus();
    } else {
        m_window->attachmentChip()->hide();
        m_shownAnswer.reset();
        m_window->responseWebView()->reset();
        updateStatus();
    }
}

void AIAssistWindowController::renderResponse()
{
    const auto entry = currentEntry();
    if (!m_window || !entry)
        return;
    QString markdown = entry->response;
    // Records what the page now holds, so that the fragment handler in sendRequest can append
    // right after it.
    m_shownAnswer = entry;
    m_shownIn = m_window->responseWebView();
    m_shownLength = markdown.size();
    if (markdown.isEmpty()) {
        // A placeholder is not the answer's text, so the next fragment forces a full render
        // instead of an append.
        m_shownAnswer.reset(); // a placeholder, or nothing yet
        switch (entry->state) {
        case AIAssistEntry::State::streaming:
            break;
        case AIAssistEntry::State::done:
            markdown = QStringLiteral("_(empty response)_");
            break;
        case AIAssistEntry::State::error:
            markdown = QStringLiteral("**Error:** ") + entry->errorMessage;
            break;
        }
    }
    m_window->responseWebView()->setMarkdown(markdown);
}

void AIAssistWindowController::updateStatus()
{
    if (!m_window)
        return;
    QLabel* status = m_window->statusLabel();
    const auto entry = currentEntry();
    if (!entry) {
        status->clear();
        return;
    }
    QColor color;
    switch (entry->state) {
    case AIAssistEntry::State::streaming:
        status->setText(QStringLiteral("Streaming…"));
        color = accent();
        break;
    case AIAssistEntry::State::done:
        status->setText(formattedTimestamp(entry->createdAt));
        color = white(0.55);
        break;
    case AIAssistEntry::State::error:
        status->setText(QStringLiteral("Error: ") + entry->errorMessage);
        color = red();
        break;
    }
    // The colour follows the state: accent while streaming, dimmed white when done, red on error.
    status->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
}

void AIAssistWindowController::refreshSegmentLabels()
{
    // The History tab shows the total count, e.g. "History (3)".
    if (m_window)
        m_window->tabs()->setTabText(int(Tab::history), QStringLiteral("History (%1)").arg(m_entries.size()));
}

void AIAssistWindowController::showAndFocus()
{
    if (!m_window)
        return;
    // Done before the window is shown, while the window the user came from can still be the
    // frontmost one.
    rememberWindowBefore();
    // Opened again, it comes to the screen of the window in front, where it opened first.
    if (!m_window->isVisible() && m_window->screen() != ScreenPlacement::openingScreen())
        WindowPresentation::fitCentred(m_window);
    // Placement beside the panel runs after any recentring, so it starts from the window's final
    // position.
    placeBesideCompanion();
    FloatingWindows::prepareToShow(m_window);
    // Shown without the keyboard (WA_ShowWithoutActivating maps it with a user time of 0): what the
    // user types goes on to the window they type in, until they click into this one.
    m_window->show();
    m_window->raise();
    raiseCompanion();
}

void AIAssistWindowController::reloadHistory()
{
    if (!m_window)
        return;
    QListWidget* list = m_window->historyTableView();
    list->clear();
    const int n = int(m_entries.size());
    // Every row is rebuilt. Row 0 shows the newest entry, so with 3 entries row 0 shows index 2
    // and row 2 shows index 0.
    for (int row = 0; row < n; ++row) {
        auto* item = new QListWidgetItem(list);
        item->setSizeHint(QSize(200, AIAssistHistoryCell::rowHeight));
        auto* cell = new AIAssistHistoryCell();
        cell->configure(*m_entries[size_t(n - 1 - row)]);
        list->setItemWidget(item, cell);
    }
}

void AIAssistWindowController::historyRowClicked(int row)
{
    const int n = int(m_entries.size());
    if (row < 0 || row >= n)
        return;
    // Turns the row back into an index: with 5 entries, row 1 selects index 3.
    m_currentIndex = n - 1 - row;
    switchTo(Tab::answer);
}

void AIAssistWindowController::historyRowDoubleClicked(int row) { historyRowClicked(row); }

void AIAssistWindowController::copyTapped()
{
    const auto entry = currentEntry();
    if (!entry || !m_window)
        return;
    Pasteboard& pasteboard = Pasteboard::general();
    pasteboard.clearContents();
    // Copies the current answer's raw Markdown, including a partial one that is still streaming.
    pasteboard.setString(entry->response, PasteboardType::string);
    QToolButton* button = m_window->copyButton();
    button->setText(QStringLiteral("Copied"));
    button->setIcon(SymbolCatalog::icon(QStringLiteral("doc.on.doc"), green()));
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }").arg(css(green())));
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::shared();
    const QString title = m_copyTitle;
    QPointer<QToolButton> weak = button;
    // Restores the title and white styling after copiedFeedbackMs (1.2 s). The QPointer is checked
    // because the button can be deleted with the window before then.
    clock.schedule(copiedFeedbackMs / 1000.0, button, [weak, title] {
        if (!weak)
            return;
        weak->setText(title);
        weak->setIcon(SymbolCatalog::icon(QStringLiteral("doc.on.doc"), white(0.85)));
        weak->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }").arg(css(white(0.85))));
    });
}

void AIAssistWindowController::closeTapped()
{
    if (!m_window)
        return;
    // The remembered window is used, and then forgotten, only when this window is active. Closing
    // an inactive window passes 0 instead.
    const quint32 before = m_window->isActiveWindow() ? std::exchange(m_windowBefore, 0) : 0;
    m_window->close();
    returnFocusTo(before);
}

void AIAssistWindowController::rememberWindowBefore()
{
    // Shown again while it has the focus, the window the user came from is still the one before.
    if (m_window->isActiveWindow())
        return;
    // Stores the frontmost application's window unless it is this one; with no frontmost
    // application it stores 0. own stays 0 while no native window exists, which avoids calling
    // winId() and creating one.
    const auto front = Workspace::shared().frontmostApplication();
    const quint32 own = m_window->windowHandle() ? quint32(m_window->winId()) : 0;
    m_windowBefore = front && front->window != own ? front->window : 0;
}

void AIAssistWindowController::returnFocusTo(quint32 window)
{
    Workspace& workspace = Workspace::shared();
    // Activates the application that owns the window only when Workspace still finds one;
    // otherwise nothing happens.
    if (const auto before = workspace.applicationOfWindow(window))
        workspace.activate(*before);
}
