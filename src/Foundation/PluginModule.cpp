/*
 * Loads a Qt plugin lazily on the first interface() call and caches the result under a mutex,
 * including a failure, so a broken module is tried once. The error is kept for errorString() and
 * logged with the caller's consequence. Paths come from an environment override, else beside the
 * program, else the installed folder relative to it.
 */
#include "Foundation/PluginModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPluginLoader>

Q_LOGGING_CATEGORY(lcPluginModule, "PluginModule")

#ifndef BRINVO_INSTALLED_MODULE_DIR
#define BRINVO_INSTALLED_MODULE_DIR "../lib/brinvo"
#endif
const char* const PluginModule::installedFolder = BRINVO_INSTALLED_MODULE_DIR;

PluginModule::PluginModule(QString path, const char* iid, QString consequence)
    : m_path(std::move(path))
    , m_iid(iid)
    , m_consequence(std::move(consequence))
{
}

void* PluginModule::interface()
{
    std::lock_guard lock(m_mutex);
    // After a failed load this holds nullptr, so the failure is returned without retrying.
    if (m_interface)
        return *m_interface;
    // The loader is not unloaded when it goes: the module stays loaded for the process.
    QPluginLoader loader(m_path);
    QObject* instance = loader.instance();
    // qt_metacast with the interface id yields a pointer only when the plugin declares that
    // interface.
    void* interface = instance ? instance->qt_metacast(m_iid) : nullptr;
    if (!instance)
        m_error = loader.errorString();
    else if (!interface)
        m_error = QStringLiteral("it is not a %1 module").arg(QLatin1String(m_iid));
    m_interface = interface;
    if (!interface)
        qCWarning(lcPluginModule).noquote() << m_consequence + ": the module did not load from" << m_path + ":" << m_error;
    return interface;
}

QString PluginModule::errorString() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

QString PluginModule::pathOf(const QString& fileName)
{
    const QString dir = qEnvironmentVariable("BRINVO_MODULE_DIR");
    // When set, the environment folder is used as is, with no existence check.
    if (!dir.isEmpty())
        return dir + QLatin1Char('/') + fileName;
    return pathFrom(QCoreApplication::applicationDirPath(), fileName);
}

QString PluginModule::pathFrom(const QString& programFolder, const QString& fileName)
{
    const QString beside = programFolder + QLatin1Char('/') + fileName;
    if (QFileInfo::exists(beside))
        return beside;
    // With the default folder, "/usr/bin" and "x.so" give "/usr/lib/brinvo/x.so", because
    // cleanPath resolves "..".
    return QDir::cleanPath(programFolder + QLatin1Char('/') + QLatin1String(installedFolder) + QLatin1Char('/') + fileName);
}
