#include "UI/Markdown/MarkdownWebView.h"

#include "Platform/Pasteboard.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>

#include <cmath>

Q_LOGGING_CATEGORY(lcMarkdownView, "MarkdownWebView")

namespace {

// The page's navigation policy: only its own document, in the main frame; links are handed out.
class MarkdownPage final : public QWebEnginePage {
public:
    MarkdownPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> link, QObject* parent)
        : QWebEnginePage(profile, parent)
        , m_link(std::move(link))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (type == NavigationTypeLinkClicked) {
            m_link(url);
            return false;
        }
        return isMainFrame && url.adjusted(QUrl::RemoveFragment) == MarkdownWebView::pageUrl();
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line, const QString&) override
    {
        if (level == ErrorMessageLevel)
            qCDebug(lcMarkdownView) << "page:" << line << message;
    }

private:
    std::function<void(const QUrl&)> m_link;
};

} // namespace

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
        if (m_page)
            m_page->runJavaScript(script);
    })
{
    m_core.onHeightChanged = [this](double h) {
        updateGeometry();
        if (onHeightChanged)
            onHeightChanged(h);
    };
    m_core.onCopyCode = [](const QString& text) {
        Pasteboard& pasteboard = Pasteboard::general();
        pasteboard.clearContents();
        pasteboard.setString(text, PasteboardType::string);
    };
    if (!scrollable)
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    if (engine == Engine::none || !QFile::exists(QStringLiteral(":/markdown.html")))
        return;

    m_profile = new QWebEngineProfile(this); // no storage name: off the record
    m_page = new MarkdownPage(m_profile, [this](const QUrl& url) { linkActivated(url); }, this);
    QWebEngineSettings* settings = m_page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    m_page->setBackgroundColor(Qt::transparent);

    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("bridge"), new MarkdownPageBridge([this](const QJsonValue& name, const QJsonValue& body) {
        m_core.handleMessage(name, body);
    }, m_channel));
    m_page->setWebChannel(m_channel);

    m_view = new QWebEngineView(this);
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);
    if (!scrollable)
        m_view->installEventFilter(this);
    m_page->load(pageUrl());
}

MarkdownWebView::~MarkdownWebView()
{
    // The page goes before its profile.
    delete m_view;
    m_view = nullptr;
    delete m_page;
    m_page = nullptr;
}

QWebEnginePage* MarkdownWebView::page() const
{
    return m_page;
}

void MarkdownWebView::setMarkdown(const QString& markdown)
{
    m_core.setMarkdown(markdown);
}

void MarkdownWebView::reset()
{
    m_core.reset();
}

QSize MarkdownWebView::sizeHint() const
{
    const QSize base = QWidget::sizeHint();
    if (const auto h = m_core.height())
        return QSize(base.width(), int(std::ceil(*h)));
    return base;
}

void MarkdownWebView::linkActivated(const QUrl& url)
{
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
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
    } else if (event->type() == QEvent::Wheel && parentWidget()) {
        QApplication::sendEvent(parentWidget(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
