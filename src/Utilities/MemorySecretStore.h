#pragma once

#include "Utilities/SecretStore.h"

#include <QHash>

#include <mutex>

// Secrets held in memory only: the store of the test environment.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<QString> string(const QString& key) override;
    Status set(const QString& value, const QString& key) override;
    Status removeValue(const QString& key) override;

private:
    std::mutex m_mutex;
    QHash<QString, QString> m_values;
};
