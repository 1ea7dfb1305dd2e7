#pragma once

#include "Utilities/SecretStore.h"

// Secrets in the desktop keyring (Secret Service or KWallet), one item per key under the pair
// (service, account = key), never in a plain file. Keyring jobs are asynchronous: they run on a
// helper thread with its own event loop, and each call waits for its job, so callers on any
// thread, the main thread included, get a synchronous answer.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(const QString& service);

    const QString& service() const { return m_service; }

    std::optional<QString> string(const QString& key) override;
    void set(const QString& value, const QString& key) override;
    void removeValue(const QString& key) override;

private:
    QString m_service;
};
