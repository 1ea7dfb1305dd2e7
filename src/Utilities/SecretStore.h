#pragma once

#include <QString>

#include <optional>

// Short secret texts by key, kept apart from the ordinary settings. No operation throws or
// reports a status: failures are logged by the store (never the secret) and leave it as it was.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or none when there is no entry or it cannot be read.
    virtual std::optional<QString> string(const QString& key) = 0;
    // Stores the text, replacing an existing entry for the key.
    virtual void set(const QString& value, const QString& key) = 0;
    // Deletes the entry; a missing entry is not an error.
    virtual void removeValue(const QString& key) = 0;
};
