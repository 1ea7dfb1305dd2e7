#pragma once

#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <memory>

// Fresh in-memory settings shared for the lifetime of this object; the previous ones come back at
// its end, so what a test stores is not seen by the next one.
struct ScopedSettings {
    Settings* previous = &Settings::shared();
    Settings settings { KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>() };

    ScopedSettings() { Settings::setShared(&settings); }
    ~ScopedSettings() { Settings::setShared(previous); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
};
