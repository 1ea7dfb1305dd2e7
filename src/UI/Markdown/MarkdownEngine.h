#pragma once

// The web-engine side of MarkdownWebView. It lives in the module brinvo_markdown_engine (see
// src/Plugins/MarkdownEngine), which the program loads on the first view that needs it, so that the
// web engine's libraries are not loaded at start. The module sees only this header and Qt.

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QtPlugin>

#include <functional>
#include <memory>

class QWebEnginePage;
class QWidget;

// One page in its own off-the-record profile, shown by a view widget.
class MarkdownEngineView {
public:
    virtual ~MarkdownEngineView() = default;

    // The view, a child of the parent it was created with; deleted with this object.
    virtual QWidget* widget() const = 0;
    virtual QWebEnginePage* page() const = 0;
    virtual void runJavaScript(const QString& script) = 0;
};

class MarkdownEngineFactory {
public:
    struct Page {
        QUrl url; // the only document the page may show
        // A message the page posts through the web channel object "bridge".
        std::function<void(const QJsonValue& name, const QJsonValue& body)> onMessage;
        // A clicked link; the page stays where it is.
        std::function<void(const QUrl& url)> onLinkClicked;
    };

    virtual ~MarkdownEngineFactory() = default;

    // Creates the view and starts loading page.url.
    virtual std::unique_ptr<MarkdownEngineView> createView(QWidget* parent, Page page) = 0;
};

#define MarkdownEngineFactory_iid "com.Veskel.Brinvo.MarkdownEngineFactory/1"
Q_DECLARE_INTERFACE(MarkdownEngineFactory, MarkdownEngineFactory_iid)
