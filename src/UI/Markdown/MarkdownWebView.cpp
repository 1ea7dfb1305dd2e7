/*
 * Wraps a MarkdownBridgeCore in a widget and attaches a web view from the engine module either in
 * the constructor, after the first paint (webOnceDrawn), or never. The core keeps the text and
 * sends scripts through the lambda given at construction, which forwards them only once an engine
 * view exists. Messages from the page go back into the core, and the core's height reports drive
 * sizeHint. Without an engine, a plain-text label from setFallbackText stands in for the page. A
 * view that does not scroll forwards wheel events from the engine's widgets to its parent.
 */
#include "UI/Markdown/MarkdownWebView.h"

#include "Platform/Pasteboard.h"
#include "UI/Markdown/MarkdownEngineModule.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

const QUrl& MarkdownWebView::pageUrl()
{
    static const QUrl url(QStringLiteral("qrc:/markdown.html"));
    return url;
}

bool MarkdownWebView::opensExternally(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

MarkdownWebView::MarkdownWebView(bool compact, bool scrollable, QWidget* parent, Engine engine)
    : QWidget(parent)
    , m_scrollable(scrollable)
    , m_core(compact, scrollable, [this](const QString& script) {
        // Before startEngine has made the view, the script is not forwarded to any page.
        if (m_engine)
            m_engine->runJavaScript(script);
    })
{
    m_core.onHeightChanged = [this](double h) {
        // updateGeometry makes the layout ask sizeHint again, which now returns the new height.
        updateGeometry();
        if (onHeightChanged)
            onHeightChanged(h);
    };
    m_core.onCopyCode = [](const QString& text) {
        Pasteboard& pasteboard = Pasteboard::general();
        pasteboard.clearContents();
        pasteboard.setString(text, PasteboardType::string);
    };
    // Fixed vertical policy: the height comes from the page's reported content height via
    // sizeHint, not from the space the layout offers.
    if (!scrollable)
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // Without the bundled page resource no engine starts even for Engine::web.
    if (engine == Engine::none || !QFile::exists(QStringLiteral(":/markdown.html")))
        return;
    if (engine == Engine::webOnceDrawn) {
        m_enginePending = true;
        return;
    }
    startEngine();
}

void MarkdownWebView::startEngine()
{
    m_enginePending = false;
    // The first factory() call loads the module; null means it could not be loaded.
    MarkdownEngineFactory* factory = MarkdownEngineModule::shared().factory();
    if (!factory) {
        // The view stays without an engine, so a fallback label with text may now show.
        updateFallback();
        return;
    }
    m_engine = factory->createView(this, {
        pageUrl(),
        [this](const QJsonValue& name, const QJsonValue& body) { m_core.handleScriptMessage(name, body); },
        [this](const QUrl& url) { linkActivated(url); },
    });
    QWidget* view = m_engine->widget();
    layout()->addWidget(view);
    // Only a view that does not scroll filters the engine's events, so its wheel events reach the
    // enclosing widget.
    if (!m_scrollable)
        view->installEventFilter(this);
    // A label made earlier is hidden now that m_engine is set.
    updateFallback();
}

void MarkdownWebView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // Drawn once: the engine starts on the next turn of the event loop, the window on the screen.
    if (m_enginePending && !m_engineScheduled) {
        // m_engineScheduled keeps repeated paints from queueing more than one start; the
        // zero-delay timer runs after this paint has returned.
        m_engineScheduled = true;
        QTimer::singleShot(0, this, [this] {
            if (m_enginePending)
                startEngine();
        });
    }
}

MarkdownWebView::~MarkdownWebView()
{
    // The engine's view and page go before the widget's other children.
    m_engine.reset();
}

QWebEnginePage* MarkdownWebView::page() const
{
    return m_engine ? m_engine->page() : nullptr;
}

void MarkdownWebView::setMarkdown(const QString& markdown)
{
    m_core.setMarkdown(markdown);
    updateFallback();
}

void MarkdownWebView::appendMarkdown(const QString& delta)
{
    m_core.appendMarkdown(delta);
    updateFallback();
}

void MarkdownWebView::reset()
{
    m_core.reset();
    updateFallback();
}

void MarkdownWebView::setFallbackText(const QString& text)
{
    // Once an engine exists, the text is ignored and no label is made.
    if (m_engine)
        return;
    if (!m_fallback) {
        m_fallback = new QLabel(this);
        m_fallback->setTextFormat(Qt::PlainText);
        m_fallback->setWordWrap(true);
        m_fallback->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_fallback->setContentsMargins(4, 4, 4, 4);
        m_fallback->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.8); background: transparent;"));
        layout()->addWidget(m_fallback);
    }
    m_fallback->setText(text);
    updateFallback();
}

void MarkdownWebView::updateFallback()
{
    // Visible only with no engine, no pending start and non-empty text; a view waiting for its
    // first paint shows no label.
    if (m_fallback)
        m_fallback->setVisible(!m_engine && !m_enginePending && !m_core.markdown().isEmpty());
}

QSize MarkdownWebView::sizeHint() const
{
    const QSize base = QWidget::sizeHint();
    // Rounded up, so a reported height of 120.2 gives 121 pixels and never cuts off the last line.
    if (const auto h = m_core.height())
        return QSize(base.width(), int(std::ceil(*h)));
    return base;
}

void MarkdownWebView::linkActivated(const QUrl& url)
{
    // A set onLinkActivated takes every link, of any scheme, and the browser is not opened.
    if (onLinkActivated) {
        onLinkActivated(url);
        return;
    }
    if (opensExternally(url))
        QDesktopServices::openUrl(url);
}

bool MarkdownWebView::eventFilter(QObject* watched, QEvent* event)
{
    // A view that does not scroll itself hands the wheel to what encloses it. The engine's input
    // widget is a child of the view, created when the page first renders.
    if (event->type() == QEvent::ChildAdded) {
        // Each widget child added later gets the same filter, so its children and wheel events
        // arrive here too.
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
    } else if (event->type() == QEvent::Wheel && parentWidget()) {
        // The event is resent to the parent and consumed, so the engine's widget does not scroll;
        // with no parent it passes through unchanged.
        QApplication::sendEvent(parentWidget(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
