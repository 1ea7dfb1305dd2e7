#pragma once

#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/SecretStore.h"
#include "Utilities/Settings.h"

#include <memory>

// Fresh in-memory settings shared for the lifetime of this object; the previous ones come back at
// its end, so what a test stores is not seen by the next one. The secrets go to the given store,
// by default a fresh one in memory.
struct ScopedSettings {
    Settings* previous = &Settings::shared();
    Settings settings;

    explicit ScopedSettings(std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>())
        : settings(KeyValueStore::inMemory(), std::move(secrets))
    {
        Settings::setShared(&settings);
    }
    ~ScopedSettings() { Settings::setShared(previous); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
};
