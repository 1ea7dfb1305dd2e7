// The web-engine module behind MarkdownWebView: page, profile, web channel and view. It links Qt
// only and sees the program through UI/Markdown/MarkdownEngine.h.
#include "UI/Markdown/MarkdownEngine.h"

#include <QLoggingCategory>
#include <QObject>
#include <QQuickWindow>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

Q_LOGGING_CATEGORY(lcMarkdownPage, "MarkdownWebView")

namespace {

// The object the page reaches through the web channel: one slot for every message.
class ScriptHandlerProxy final : public QObject {
    Q_OBJECT
public:
    ScriptHandlerProxy(std::function<void(const QJsonValue&, const QJsonValue&)> receive, QObject* parent)
        : QObject(parent)
        , m_receive(std::move(receive))
    {
    }

public Q_SLOTS:
    void post(const QJsonValue& name, const QJsonValue& body)
    {
        if (m_receive)
            m_receive(name, body);
    }

private:
    std::function<void(const QJsonValue&, const QJsonValue&)> m_receive;
};

// The page's navigation policy: only its own document, in the main frame; links are handed out.
class MarkdownPage final : public QWebEnginePage {
public:
    MarkdownPage(QWebEngineProfile* profile, QUrl url, std::function<void(const QUrl&)> link, QObject* parent)
        : QWebEnginePage(profile, parent)
        , m_url(std::move(url))
        , m_link(std::move(link))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (type == NavigationTypeLinkClicked) {
            if (m_link)
                m_link(url);
            return false;
        }
        return isMainFrame && url.adjusted(QUrl::RemoveFragment) == m_url;
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line, const QString&) override
    {
        if (level == ErrorMessageLevel)
            qCDebug(lcMarkdownPage) << "page:" << line << message;
    }

private:
    QUrl m_url;
    std::function<void(const QUrl&)> m_link;
};

class WebEngineMarkdownView final : public MarkdownEngineView {
public:
    WebEngineMarkdownView(QWidget* parent, MarkdownEngineFactory::Page page)
    {
        m_profile = new QWebEngineProfile(parent); // no storage name: off the record
        m_page = new MarkdownPage(m_profile, page.url, std::move(page.onLinkClicked), parent);
        QWebEngineSettings* settings = m_page->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
        m_page->setBackgroundColor(Qt::transparent);

        m_channel = new QWebChannel(parent);
        m_channel->registerObject(QStringLiteral("bridge"), new ScriptHandlerProxy(std::move(page.onMessage), m_channel));
        m_page->setWebChannel(m_channel);

        m_view = new QWebEngineView(parent);
        m_view->setPage(m_page);
        m_view->setContextMenuPolicy(Qt::NoContextMenu);
        m_page->load(page.url);
    }

    ~WebEngineMarkdownView() override
    {
        // The page goes before its profile.
        delete m_view;
        delete m_page;
        delete m_channel;
        delete m_profile;
    }

    QWidget* widget() const override { return m_view; }
    QWebEnginePage* page() const override { return m_page; }
    void runJavaScript(const QString& script) override { m_page->runJavaScript(script); }

private:
    QWebEngineProfile* m_profile;
    MarkdownPage* m_page;
    QWebChannel* m_channel;
    QWebEngineView* m_view;
};

} // namespace

class MarkdownEnginePlugin final : public QObject, public MarkdownEngineFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID MarkdownEngineFactory_iid)
    Q_INTERFACES(MarkdownEngineFactory)
public:
    MarkdownEnginePlugin()
    {
        // No OpenGL: the view renders through Qt Quick's software scene graph (Chromium runs
        // without GPU). Set before the first view makes its Qt Quick window.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }

    std::unique_ptr<MarkdownEngineView> createView(QWidget* parent, Page page) override
    {
        return std::make_unique<WebEngineMarkdownView>(parent, std::move(page));
    }
};

#include "MarkdownEnginePlugin.moc"
