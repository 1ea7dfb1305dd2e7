#pragma once

#include "Foundation/Result.h"

#include <QString>

#include <functional>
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

    // What a keyring that has not answered yet waits for, as far as it tells: nothing it says
    // (slow or busy), the unlock of the collection that holds the entry, or the user's approval
    // of this program's access to an entry it holds unlocked.
    enum class Wait { answer, unlock, approval };
    // A read that tells a missing entry from a store that gave no answer in time (a keyring
    // still locked behind its unlock prompt, or busy).
    // locked: the keyring answered but stayed locked (its unlock prompt was cancelled), so an
    // entry it may hold could not be read.
    struct Lookup {
        enum class Kind { found, missing, noAnswer, locked };
        Kind kind = Kind::missing;
        QString value;
        Wait wait = Wait::answer; // with noAnswer
    };
    virtual Lookup lookup(const QString& key)
    {
        const std::optional<QString> value = string(key);
        return value ? Lookup { Lookup::Kind::found, *value } : Lookup {};
    }
    // The same, and when it gives no answer in time, late runs once, on any thread, with the
    // keyring's own answer to this very read when it comes (found, missing or locked): whatever
    // the user does in a prompt it opened ends in that one answer, and no second read is made.
    // A store that always answers in time never calls late.
    virtual Lookup lookup(const QString& key, std::function<void(const Lookup&)> late)
    {
        Q_UNUSED(late);
        return lookup(key);
    }
    // A write that gives no answer in time (isNoAnswer) calls late once with the keyring's own
    // answer to it, as lookup does.
    virtual Status set(const QString& value, const QString& key, std::function<void(const Status&)> late)
    {
        Q_UNUSED(late);
        return set(value, key);
    }
    // The reason a write or removal carries when the store gave no answer in time.
    static QString noAnswerReason(int timeoutMs)
    {
        return QStringLiteral("the keyring did not answer within %1 s").arg(timeoutMs / 1000.0);
    }
    static bool isNoAnswer(const Status& status)
    {
        return !status.ok() && status.error().startsWith(QStringLiteral("the keyring did not answer"));
    }
    // The reason a write carries when no keyring service runs on the desktop at all (a plain
    // window-manager session): nothing can be kept between runs.
    static QString noServiceReason() { return QStringLiteral("no keyring service is running"); }
    static bool isNoService(const Status& status) { return !status.ok() && status.error() == noServiceReason(); }
};
