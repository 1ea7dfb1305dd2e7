#pragma once

#include "Foundation/PluginModule.h"
#include "UI/Markdown/MarkdownEngine.h"

// The web-engine module of MarkdownWebView. When it cannot be loaded, views go without a page (as
// MarkdownWebView::Engine::none) and the reason is logged once.
class MarkdownEngineModule {
public:
    explicit MarkdownEngineModule(QString path);

    // Null when the module cannot be loaded; the first call loads it.
    MarkdownEngineFactory* factory() { return static_cast<MarkdownEngineFactory*>(m_module.interface()); }
    QString errorString() const { return m_module.errorString(); }

    static constexpr const char* fileName = "brinvo_markdown_engine.so";

    // The module beside the executable (PluginModule::pathOf); replaceable for tests.
    static MarkdownEngineModule& shared();
    static void setShared(MarkdownEngineModule* module); // nullptr restores the default one

private:
    PluginModule m_module;
};
