#pragma once

#include "Utilities/SecretStore.h"

#include <QHash>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

// A secret store in memory that counts its calls, can refuse writes and removals with a reason,
// can hold reads until released (a keyring that has not answered yet), can give no answer in time
// (a keyring behind its unlock prompt) until answerAgain gives the late answers to the reads and
// writes left waiting, and can answer that it stayed locked (its unlock prompt cancelled).
class ScriptedSecretStore final : public SecretStore {
public:
    std::optional<QString> string(const QString& key) override
    {
        std::unique_lock lock(m_mutex);
        ++reads;
        m_released.wait(lock, [this] { return !m_holdReads; });
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    Lookup lookup(const QString& key) override { return lookup(key, {}); }
    Lookup lookup(const QString& key, std::function<void(const Lookup&)> late) override
    {
        {
            std::unique_lock lock(m_mutex);
            if (m_silent || m_locked) // held as a read is; string() holds the others
                m_released.wait(lock, [this] { return !m_holdReads; });
            if (m_silent) {
                ++reads;
                if (late)
                    m_lateReads.push_back([this, key, late] { late(answerLocked(key)); });
                return { Lookup::Kind::noAnswer, {}, waitFor };
            }
            if (m_locked) {
                ++reads;
                return { Lookup::Kind::locked, {} };
            }
        }
        const std::optional<QString> value = string(key);
        return value ? Lookup { Lookup::Kind::found, *value } : Lookup {};
    }
    Status set(const QString& value, const QString& key) override { return set(value, key, {}); }
    Status set(const QString& value, const QString& key, std::function<void(const Status&)> late) override
    {
        std::lock_guard lock(m_mutex);
        ++writes;
        if (m_silent) {
            if (late)
                m_lateWrites.push_back([this, value, key, late] { late(storeLocked(value, key)); });
            return Status::failure(noAnswerReason(10000));
        }
        return storeLocked(value, key);
    }
    Status removeValue(const QString& key) override
    {
        std::lock_guard lock(m_mutex);
        ++removals;
        if (m_silent)
            return Status::failure(noAnswerReason(10000));
        if (!refusal.isEmpty())
            return Status::failure(refusal);
        m_values.remove(key);
        return Status::success({});
    }

    void holdReads()
    {
        std::lock_guard lock(m_mutex);
        m_holdReads = true;
    }
    void releaseReads()
    {
        {
            std::lock_guard lock(m_mutex);
            m_holdReads = false;
        }
        m_released.notify_all();
    }
    void stayLocked(bool locked)
    {
        std::lock_guard lock(m_mutex);
        m_locked = locked;
    }
    void stopAnswering()
    {
        std::lock_guard lock(m_mutex);
        m_silent = true;
    }
    // What a read left unanswered says meanwhile it waits for.
    Wait waitFor = Wait::unlock;
    // Answers again: the reads and writes left waiting get their own late answers (a read: locked
    // while stayLocked holds, else the entry), on the calling thread.
    void answerAgain()
    {
        std::vector<std::function<void()>> late;
        {
            std::lock_guard lock(m_mutex);
            m_silent = false;
            for (auto& fn : std::exchange(m_lateReads, {}))
                late.push_back(std::move(fn));
            for (auto& fn : std::exchange(m_lateWrites, {}))
                late.push_back(std::move(fn));
        }
        for (auto& fn : late) {
            std::lock_guard lock(m_mutex);
            fn();
        }
    }
    // Reads and writes given no answer whose late answers are still to come.
    int unanswered()
    {
        std::lock_guard lock(m_mutex);
        return int(m_lateReads.size() + m_lateWrites.size());
    }
    void put(const QString& key, const QString& value)
    {
        std::lock_guard lock(m_mutex);
        m_values.insert(key, value);
    }
    std::optional<QString> peek(const QString& key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
    }

    QString refusal; // set before use: a non-empty reason refuses every write and removal
    std::atomic<int> reads { 0 };
    std::atomic<int> writes { 0 };
    std::atomic<int> removals { 0 };

private:
    Lookup answerLocked(const QString& key) const
    {
        if (m_locked)
            return { Lookup::Kind::locked, {} };
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? Lookup {} : Lookup { Lookup::Kind::found, *it };
    }
    Status storeLocked(const QString& value, const QString& key)
    {
        if (!refusal.isEmpty())
            return Status::failure(refusal);
        m_values.insert(key, value);
        return Status::success({});
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdReads = false;
    bool m_silent = false;
    bool m_locked = false;
    std::vector<std::function<void()>> m_lateReads; // each runs with m_mutex held
    std::vector<std::function<void()>> m_lateWrites;
    QHash<QString, QString> m_values;
};
