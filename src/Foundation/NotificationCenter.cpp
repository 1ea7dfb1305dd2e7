/*
 * Observers are kept in insertion order in a mutex-guarded vector, with tokens counting up from 1.
 * post() copies the matching handlers out under the lock and calls them with the lock released, so
 * a handler may add or remove observers, or post again.
 */
#include "Foundation/NotificationCenter.h"

#include "Foundation/MainThread.h"

#include <algorithm>

NotificationCenter& NotificationCenter::shared()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, QObject* owner, Handler handler)
{
    Token token;
    {
        std::lock_guard lock(m_mutex);
        token = m_next++;
        // The handler is shared so that a post's snapshot keeps it alive even if it is removed
        // meanwhile.
        m_entries.push_back({ token, name, owner, std::make_shared<Handler>(std::move(handler)) });
    }
    if (owner) {
        // Removal is by token, so it stays correct even after other entries are erased.
        QObject::connect(owner, &QObject::destroyed, [this, token] { removeObserver(token); });
    }
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::removeObservers(QObject* owner)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [owner](const Entry& e) { return e.owner == owner; });
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_entries)
            if (e.name == name)
                handlers.emplace_back(e.token, e.handler);
    }
    for (const auto& [token, handler] : handlers) {
        // An observer removed by an earlier handler of this post is not called.
        bool live;
        {
            std::lock_guard lock(m_mutex);
            // The lock is taken again for each handler, so a removal made by an earlier handler is
            // seen.
            live = std::any_of(m_entries.begin(), m_entries.end(), [t = token](const Entry& e) { return e.token == t; });
        }
        if (live)
            (*handler)(userInfo);
    }
}

void NotificationCenter::postOnMain(const QString& name, const QVariantMap& userInfo)
{
    if (MainThread::isCurrent()) {
        post(name, userInfo);
        return;
    }
    // name and userInfo are copied into the queued call, so the caller's objects need not outlive
    // it.
    MainThread::post([this, name, userInfo] { post(name, userInfo); });
}
