/*
 * Decides production or development from the application id, which can be overridden at run time.
 * Each derived name is recomputed from the id read at the call, so an override changes every later
 * answer.
 */
#include "Utilities/BuildVariant.h"

#include <mutex>

namespace BuildVariant {
namespace {
std::mutex g_mutex;
QString g_override;
} // namespace

QString bundleIdentifier()
{
    // The mutex guards the override text, which any thread may read or set.
    std::lock_guard lock(g_mutex);
    return g_override.isEmpty() ? QStringLiteral(BRINVO_APP_ID) : g_override;
}

void setBundleIdentifier(const QString& identifier)
{
    std::lock_guard lock(g_mutex);
    g_override = identifier;
}

bool isProd(const QString& identifier)
{
    // The comparison is exact and case-sensitive, so any other id counts as development.
    return identifier == QLatin1String(productionIdentifier);
}

QString dataFolderName(const QString& identifier)
{
    return isProd(identifier) ? QStringLiteral("Veskel") : QStringLiteral("Veskel-Dev");
}

QString settingsSuiteName(const QString& identifier)
{
    return isProd(identifier) ? QStringLiteral("com.veskel.settings") : QStringLiteral("com.veskel.settings.dev");
}

QString defaultServiceRoot(const QString& identifier)
{
    return isProd(identifier) ? QStringLiteral(BRINVO_SERVICE_ROOT) : QStringLiteral(BRINVO_DEV_SERVICE_ROOT);
}

bool isProd() { return isProd(bundleIdentifier()); }
QString dataFolderName() { return dataFolderName(bundleIdentifier()); }
QString settingsSuiteName() { return settingsSuiteName(bundleIdentifier()); }
QString defaultServiceRoot() { return defaultServiceRoot(bundleIdentifier()); }

} // namespace BuildVariant
