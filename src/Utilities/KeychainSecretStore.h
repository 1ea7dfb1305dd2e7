#pragma once

#include "Utilities/SecretStore.h"

// Secrets in the desktop keyring (Secret Service or KWallet), one item per key under the pair
// (service, account = key), never in a plain file. Keyring jobs are asynchronous: they run on a
// helper thread with its own event loop, and each call waits for its job, so callers on any
// thread get a synchronous answer. A job the keyring has not answered within the time-out counts
// as failed (a locked keyring may wait for an unlock prompt nobody answers); such a job keeps
// running, and its own answer, once the keyring gives it, goes to the late callback of the call.
class KeychainSecretStore final : public SecretStore {
public:
    static constexpr int defaultTimeoutMs = 10000;

    explicit KeychainSecretStore(const QString& service, int timeoutMs = defaultTimeoutMs);

    const QString& service() const { return m_service; }

    std::optional<QString> string(const QString& key) override;
    Status set(const QString& value, const QString& key) override;
    Status removeValue(const QString& key) override;
    Status set(const QString& value, const QString& key, std::function<void(const Status&)> late) override;
    Lookup lookup(const QString& key) override;
    Lookup lookup(const QString& key, std::function<void(const Lookup&)> late) override;

    // The keyring's reason for a failure in words a user can read: one that names D-Bus objects
    // or errors is said plainly, any other is kept.
    static QString plainReason(const QString& busReason);

private:
    QString m_service;
    int m_timeoutMs;
};
