#include "UI/Markdown/MarkdownEngineModule.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPluginLoader>

#include <atomic>

Q_LOGGING_CATEGORY(lcMarkdownEngine, "MarkdownEngineModule")

namespace {
std::atomic<MarkdownEngineModule*> g_override { nullptr };
}

MarkdownEngineModule::MarkdownEngineModule(QString path)
    : m_path(std::move(path))
{
}

MarkdownEngineFactory* MarkdownEngineModule::factory()
{
    if (m_factory)
        return *m_factory;
    // The loader is not unloaded: views and pages made by the module live on after this call.
    QPluginLoader loader(m_path);
    QObject* instance = loader.instance();
    auto* factory = qobject_cast<MarkdownEngineFactory*>(instance);
    if (!instance)
        m_error = loader.errorString();
    else if (!factory)
        m_error = QStringLiteral("it is not a Markdown engine module");
    m_factory = factory;
    if (!factory)
        qCWarning(lcMarkdownEngine).noquote() << "Answers are not rendered, the web engine module did not load from" << m_path + ":" << m_error;
    return factory;
}

QString MarkdownEngineModule::defaultPath()
{
    const QString override = qEnvironmentVariable("BRINVO_MARKDOWN_ENGINE");
    if (!override.isEmpty())
        return override;
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(fileName);
}

MarkdownEngineModule& MarkdownEngineModule::shared()
{
    if (MarkdownEngineModule* m = g_override.load())
        return *m;
    static MarkdownEngineModule module(defaultPath());
    return module;
}

void MarkdownEngineModule::setShared(MarkdownEngineModule* module)
{
    g_override.store(module);
}
