/*
 * Keeps secrets in a hash guarded by one mutex, so calls may come from any thread; writes and
 * removals always report success, and nothing is kept beyond the process.
 */
#include "Utilities/MemorySecretStore.h"

std::optional<QString> MemorySecretStore::string(const QString& key)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return *it;
}

SecretStore::Status MemorySecretStore::set(const QString& value, const QString& key)
{
    std::lock_guard lock(m_mutex);
    m_values.insert(key, value);
    return Status::success({});
}

SecretStore::Status MemorySecretStore::removeValue(const QString& key)
{
    std::lock_guard lock(m_mutex);
    m_values.remove(key);
    return Status::success({});
}
