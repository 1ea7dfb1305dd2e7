#pragma once

#include "UI/Markdown/MarkdownBridgeCore.h"

#include <QObject>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class MarkdownEngineView;
class QLabel;
class QWebEnginePage;

// Shows Markdown through the bundled page ":/markdown.html" (markdown-it, raw HTML off). The
// page runs in an off-the-record profile, may navigate only to itself, and opens no windows; a
// clicked link goes to onLinkActivated, else to the browser when it is http or https. The web
// engine comes from MarkdownEngineModule, loaded with the first view.
class MarkdownWebView : public QWidget {
    Q_OBJECT
public:
    // none: no web engine at all; calls stay queued as with a page that never loads. A web view
    // whose engine module cannot be loaded is the same. webOnceDrawn: the engine is loaded and its
    // view made only after the view was first drawn, so that its window shows before the engine's
    // start holds the main thread; calls stay queued meanwhile.
    enum class Engine { web, none, webOnceDrawn };

    explicit MarkdownWebView(bool compact, bool scrollable, QWidget* parent = nullptr, Engine engine = Engine::web);
    ~MarkdownWebView() override;

    // The whole text each time.
    void setMarkdown(const QString& markdown);
    // More text at the end of what is shown (a streamed answer).
    void appendMarkdown(const QString& delta);
    void reset();

    const QString& markdown() const { return m_core.markdown(); }
    bool hasEngine() const { return bool(m_engine); }
    // Shown in place of the page when there is no web engine and the text is not empty.
    void setFallbackText(const QString& text);
    QLabel* fallbackLabel() const { return m_fallback; }
    bool isReady() const { return m_core.isReady(); }
    bool isScrollable() const { return m_scrollable; }
    MarkdownBridgeCore& core() { return m_core; }
    QWebEnginePage* page() const;

    std::function<void(double height)> onHeightChanged;
    std::function<void(const QUrl& url)> onLinkActivated;

    QSize sizeHint() const override;

    static const QUrl& pageUrl();
    // What a clicked link does without onLinkActivated: the browser for http and https only.
    static bool opensExternally(const QUrl& url);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void startEngine();
    void linkActivated(const QUrl& url);
    void updateFallback();

    bool m_scrollable;
    MarkdownBridgeCore m_core;
    std::unique_ptr<MarkdownEngineView> m_engine;
    bool m_enginePending = false; // webOnceDrawn, not drawn yet
    bool m_engineScheduled = false;
    QLabel* m_fallback = nullptr;
};
