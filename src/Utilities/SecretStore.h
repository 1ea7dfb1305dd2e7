#pragma once

#include "Foundation/Result.h"

#include <QString>

#include <optional>

// Short secret texts by key, kept apart from the ordinary settings. No operation throws; writes
// and removals answer whether the store took them (the reason when not, never the secret), and
// failures leave the store as it was.
class SecretStore {
public:
    using Status = Result<Unit, QString>;

    virtual ~SecretStore() = default;

    // The stored text, or none when there is no entry or it cannot be read.
    virtual std::optional<QString> string(const QString& key) = 0;
    // Stores the text, replacing an existing entry for the key.
    virtual Status set(const QString& value, const QString& key) = 0;
    // Deletes the entry; a missing entry is not an error.
    virtual Status removeValue(const QString& key) = 0;
};
