#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <vector>

// In-process notification names.
namespace NotificationName {
inline constexpr const char* tamblixAPIKeyDidChange = "com.tamblix.apiKeyDidChange";
inline constexpr const char* tamblixAIUsageDidChange = "com.tamblix.aiUsageDidChange";
inline constexpr const char* tamblixHotkeyDidChange = "com.veskel.hotkeyDidChange";
inline constexpr const char* veskelAccountDidChange = "veskelAccountDidChange";
inline constexpr const char* voiceRecordingStateDidChange = "com.tamblix.voiceRecordingStateDidChange";
inline constexpr const char* voiceRecordingPanelVisibilityDidChange = "com.tamblix.voiceRecordingPanelVisibilityDidChange";
} // namespace NotificationName

// The process's notification centre. post() calls every observer of the name synchronously on the
// posting thread, in the order they were added. An observer tied to an owner object is removed
// when the owner is destroyed.
class NotificationCenter {
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;
    using Token = quint64;

    static NotificationCenter& shared();

    Token addObserver(const QString& name, QObject* owner, Handler handler);
    void removeObserver(Token token);
    void removeObservers(QObject* owner);

    void post(const QString& name, const QVariantMap& userInfo = {});

    // Posts on the main thread (queued when called from elsewhere, inline on the main thread).
    void postOnMain(const QString& name, const QVariantMap& userInfo = {});

private:
    struct Entry {
        Token token;
        QString name;
        QObject* owner;
        std::shared_ptr<Handler> handler;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    Token m_next = 1;
};
