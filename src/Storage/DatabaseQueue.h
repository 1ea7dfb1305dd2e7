#pragma once

#include "Storage/Database.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

class DatabaseError;

// How a DatabaseQueue sets up its connection when it opens it.
struct DatabaseConfiguration {
    bool foreignKeysEnabled = true;
    // Runs right after the connection opens (and foreign keys are set), before anything else.
    std::function<void(Database&)> prepareDatabase;
};

// The one serialized connection to a database file. Blocks run synchronously for their caller,
// one at a time whatever the calling thread: read() in a deferred transaction, write() in an
// immediate one (rolled back when the block throws), inDatabase() outside any transaction.
// Blocks must not nest; a nested call throws instead of deadlocking.
class DatabaseQueue {
public:
    // Opens (creating when missing) the file and configures the connection; throws DatabaseError.
    // A connection that fails to open is closed without folding a log back into the file.
    explicit DatabaseQueue(const QString& path, DatabaseConfiguration configuration = {});
    ~DatabaseQueue();
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    const QString& path() const { return m_path; }

    // Folds the write-ahead log back into the file and closes the connection; every block after
    // it throws DatabaseError. Waits for a running block; calling it again does nothing.
    void close();
    bool isOpen() const;
    const DatabaseConfiguration& configuration() const { return m_configuration; }

    // Puts a new file under the connection: moveAway renames the file and its side files while
    // the connection still holds them; the connection is then closed without writing to them
    // (no log folded back, nothing deleted by name), and a new one opened at the path. When
    // moveAway throws, the connection stays as it was. Waits for a running block; throws inside one.
    void replaceFile(const std::function<void()>& moveAway);

    // Called, outside any block, when a block failed because SQLite found the file damaged
    // (DatabaseError::isDamage). It answers true once it has put a new file in place
    // (replaceFile), and the block then runs once more, on the new file; false rethrows the error.
    // It is not called again for a block of its own, nor for a file that was replaced after the
    // failed block began: that block only runs again.
    using DamageHandler = std::function<bool(const DatabaseError&)>;
    void setDamageHandler(DamageHandler handler);

    template <class F>
    auto read(F&& fn) { return run(Mode::read, std::forward<F>(fn)); }
    template <class F>
    auto write(F&& fn) { return run(Mode::write, std::forward<F>(fn)); }
    template <class F>
    auto inDatabase(F&& fn) { return run(Mode::plain, std::forward<F>(fn)); }

private:
    enum class Mode { read, write, plain };

    template <class F>
    auto run(Mode mode, F&& fn)
    {
        using R = std::invoke_result_t<F&, Database&>;
        if constexpr (std::is_void_v<R>) {
            runBlock(mode, [&](Database& db) { fn(db); });
        } else {
            std::optional<R> result;
            runBlock(mode, [&](Database& db) { result.emplace(fn(db)); });
            return std::move(*result);
        }
    }
    void runBlock(Mode mode, const std::function<void(Database&)>& block);
    // One run of the block; generation tells which file it ran on.
    void runOnce(Mode mode, const std::function<void(Database&)>& block, std::uint64_t& generation);
    void openConnection();
    void closeConnection();

    QString m_path;
    DatabaseConfiguration m_configuration;
    std::unique_ptr<Database> m_db;
    mutable std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner;
    std::atomic<std::uint64_t> m_generation { 0 }; // files replaced so far
    std::mutex m_recoveryMutex; // held while the damage handler runs; guards it
    DamageHandler m_damageHandler;
    std::atomic<std::thread::id> m_recovering;
};
