#pragma once

#include "UI/Markdown/MarkdownEngine.h"

#include <QString>

#include <optional>

// Loads the web-engine module on first use and keeps it loaded. When it cannot be loaded, views
// go without a page (as MarkdownWebView::Engine::none) and the reason is logged once.
class MarkdownEngineModule {
public:
    explicit MarkdownEngineModule(QString path);

    // Null when the module cannot be loaded; the first call loads it.
    MarkdownEngineFactory* factory();
    // Why factory() is null; empty while it was not asked or when it loaded.
    const QString& errorString() const { return m_error; }
    const QString& path() const { return m_path; }

    // BRINVO_MARKDOWN_ENGINE when set, else the module beside the executable.
    static QString defaultPath();
    static constexpr const char* fileName = "brinvo_markdown_engine.so";

    // The module at defaultPath(); replaceable for tests.
    static MarkdownEngineModule& shared();
    static void setShared(MarkdownEngineModule* module); // nullptr restores the default one

private:
    QString m_path;
    std::optional<MarkdownEngineFactory*> m_factory;
    QString m_error;
};
