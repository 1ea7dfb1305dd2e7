#pragma once

#include "Utilities/SecretStore.h"

#include <QHash>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

// A secret store in memory that counts its calls, can refuse writes and removals with a reason,
// can hold reads until released (a keyring that has not answered yet), and can give no answer at
// all (a keyring locked behind its unlock prompt) until answerAgain, or answer that it stayed locked
// (its unlock prompt cancelled) until unlock.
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
    Lookup lookup(const QString& key) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_silent) {
                ++reads;
                return { Lookup::Kind::noAnswer, {} };
            }
            if (m_locked) {
                ++reads;
                return { Lookup::Kind::locked, {} };
            }
        }
        const std::optional<QString> value = string(key);
        return value ? Lookup { Lookup::Kind::found, *value } : Lookup {};
    }
    void whenAnswered(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_silent) {
                m_whenAnswered.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }
    Status set(const QString& value, const QString& key) override
    {
        std::lock_guard lock(m_mutex);
        ++writes;
        if (m_silent)
            return Status::failure(noAnswerReason(10000));
        if (!refusal.isEmpty())
            return Status::failure(refusal);
        m_values.insert(key, value);
        return Status::success({});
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
    // Answers again and runs what waited for it, on the calling thread.
    void answerAgain()
    {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_silent = false;
            waiting.swap(m_whenAnswered);
        }
        for (auto& fn : waiting)
            fn();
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
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdReads = false;
    bool m_silent = false;
    bool m_locked = false;
    std::vector<std::function<void()>> m_whenAnswered;
    QHash<QString, QString> m_values;
};
