#pragma once

#include "Foundation/Clock.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"

#include <QTemporaryDir>

// A clip store with its database and media folder in a temporary folder of its own.
struct TempClipStore {
    explicit TempClipStore(Clock& clock = Clock::shared())
        : database(dir.path())
        , media(dir.path() + QStringLiteral("/media"))
        , store(readyQueue(), media, clock)
    {
    }

    QTemporaryDir dir;
    DatabaseManager database;
    MediaFileManager media;
    ClipStore store;

private:
    DatabaseQueue& readyQueue()
    {
        database.setup();
        return *database.dbQueue();
    }
};
