#pragma once

#include "Services/AI/ChatCompletionStream.h"
#include "Storage/ClipRecord.h"
#include "UI/AIAssist/AIAssistEntry.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/Markdown/MarkdownWebView.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class ClipStore;
class MediaFileManager;
class OpenAIClient;

// The AI assist: answers a question about the recording in progress in its floating window,
// streaming the answer as Markdown. Every exchange of the process is kept in memory, none is
// stored. Main thread only.
class AIAssistWindowController : public QObject {
    Q_OBJECT
public:
    enum class Tab { answer = 0, history = 1 };

    // What the controller reaches; every empty member means the process-wide one.
    struct Dependencies {
        OpenAIClient* client = nullptr;
        std::function<QString()> chatModel;
        std::function<std::optional<QString>()> interviewPrompt;
        MediaFileManager* media = nullptr;
        Clock* clock = nullptr;
        MarkdownWebView::Engine markdownEngine = MarkdownWebView::Engine::web;
    };

    static AIAssistWindowController& shared();
    AIAssistWindowController();
    explicit AIAssistWindowController(Dependencies dependencies);
    ~AIAssistWindowController() override;

    // Set once at launch; without a store no clip context is sent.
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }

    // Ends the answer still streaming (it stays readable as done), adds a new entry, shows the
    // window on its answer tab and streams the new answer. A start time adds the records of other
    // origin stored since then; a custom prefix (also an empty one) replaces the saved Ask AI prefix.
    void askAI(const QString& prompt, const std::optional<QByteArray>& imageData = std::nullopt,
        const std::optional<QString>& attachedWindowSummary = std::nullopt, const QImage& attachedThumbnail = QImage(),
        const std::optional<QString>& customPromptPrefix = std::nullopt,
        const std::optional<QDateTime>& recordingStartedAt = std::nullopt);

    const std::vector<std::shared_ptr<AIAssistEntry>>& entries() const { return m_entries; }
    int currentIndex() const { return m_currentIndex; }
    Tab currentTab() const { return m_currentTab; }
    std::shared_ptr<AIAssistEntry> currentEntry() const;
    AIAssistWindow* window() const { return m_window; }

    // The recording panel: the window is placed clear of it where the screen has room for both,
    // and the panel is kept above the window, but over a window it cannot keep clear of
    // (AIAssistPlacement).
    void setCompanionPanel(QWidget* panel);
    // Ends any answer and deletes the window with its page; the next askAI builds a new one.
    // Runs at quit, before the web engine goes.
    void releaseWindow();

    // The window's steps.
    void ensureWindow();
    // The tab switch: any index but History's shows the answer.
    void segmentChanged(int index);
    void switchTo(Tab tab);
    void renderCurrent();
    void refreshSegmentLabels();
    void showAndFocus();
    void renderResponse();
    void updateStatus();
    // Row 0 is the newest entry.
    void historyRowClicked(int row);
    void historyRowDoubleClicked(int row); // as a click
    void copyTapped();
    void closeTapped();

    // The request's pieces.
    struct ClipContext {
        std::optional<QString> textBlock;
        QList<QByteArray> images;
    };
    ClipContext gatherRecordingClipContext(const std::optional<QDateTime>& since) const;
    // The same from given parts; any thread.
    static ClipContext gatherClipContext(ClipStore* store, MediaFileManager& media, double now,
        const std::optional<QDateTime>& since);
    static std::optional<QString> formatClipContextBlock(const std::vector<ClipRecord>& textClips,
        const std::vector<ClipRecord>& imageClips, int sentImageCount);
    static QString composeUserContent(const QString& userPromptPrefix, const QString& transcript,
        const std::optional<QString>& clipContextBlock);
    static std::optional<QByteArray> encodeAsJPEG(const QByteArray& rawImageData);
    static QString formattedTimestamp(const QDateTime& time);

    static constexpr int clipFetchLimit = 50;
    static constexpr int maxTextClips = 10;
    static constexpr int maxImageClips = 2;
    static constexpr int maxClipCharacters = 600;
    static constexpr int copiedFeedbackMs = 1200;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cancelStreaming();
    void sendRequest(const std::shared_ptr<AIAssistEntry>& entry, const std::optional<QByteArray>& imageData,
        const std::optional<QString>& customPromptPrefix, const ClipContext& context);
    // The panel over the window, or the window over the panel where it cannot keep clear of it.
    void raiseCompanion();
    // Clear of the visible panel, or covering as little of it as the screen allows.
    void placeBesideCompanion();
    // The window active before this one took the focus, activated again when Escape or Close
    // closes this one, where it still exists and the window manager lets us.
    void rememberWindowBefore();
    static void returnFocusTo(quint32 window);
    void startStreaming(const std::shared_ptr<AIAssistEntry>& entry, const std::optional<QByteArray>& imageData,
        const std::optional<QString>& customPromptPrefix, const std::optional<QDateTime>& recordingStartedAt);
    void streamEnded(const std::shared_ptr<AIAssistEntry>& entry, const std::optional<OpenAIFailure>& failure);
    bool isCurrent(const std::shared_ptr<AIAssistEntry>& entry) const;
    void reloadHistory();

    Dependencies m_deps;
    ClipStore* m_clipStore = nullptr;
    std::vector<std::shared_ptr<AIAssistEntry>> m_entries;
    int m_currentIndex = -1;
    Tab m_currentTab = Tab::answer;
    std::unique_ptr<ChatCompletionStream> m_streamingTask;
    std::shared_ptr<AIAssistEntry> m_streamingEntry;
    // The answer the web view shows, and how much of it: a fragment that follows goes alone.
    std::weak_ptr<AIAssistEntry> m_shownAnswer;
    QPointer<MarkdownWebView> m_shownIn;
    qsizetype m_shownLength = 0;
    QPointer<AIAssistWindow> m_window;
    QPointer<QWidget> m_companion;
    quint32 m_windowBefore = 0;
    quint64 m_requestGeneration = 0; // a gathered context is used only by the request that asked
    QFuture<void> m_context;
    QString m_copyTitle;
};
