/*
 * Gives access to one process-wide engine module: shared() returns the instance passed to
 * setShared when one is set, else a static instance built on first use from the path that
 * PluginModule::pathOf gives for fileName.
 */
#include "UI/Markdown/MarkdownEngineModule.h"

#include <atomic>

namespace {
// Atomic, so setShared and shared() may race without a torn pointer.
std::atomic<MarkdownEngineModule*> g_override { nullptr };
}

MarkdownEngineModule::MarkdownEngineModule(QString path)
    : m_module(std::move(path), MarkdownEngineFactory_iid, QStringLiteral("Answers are not rendered"))
{
}

MarkdownEngineModule& MarkdownEngineModule::shared()
{
    if (MarkdownEngineModule* m = g_override.load())
        return *m;
    static MarkdownEngineModule module(PluginModule::pathOf(QLatin1String(fileName)));
    return module;
}

void MarkdownEngineModule::setShared(MarkdownEngineModule* module)
{
    g_override.store(module);
}
