#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

// A typed, thread-safe key-value store. Each value keeps the type it was stored with: bool,
// integer (qint64), double, text, data (QByteArray), arrays (QVariantList) and maps
// (QVariantMap) of those. The typed readers convert the way the program's settings expect:
// numbers and numeric text convert between each other, anything else reads as 0, false or none.
//
// The file form keeps the values as one JSON object, rewritten atomically (QSaveFile, mode 0600)
// after changes: a change schedules one write on a writer thread, so a burst of changes costs one
// write and no caller waits for the disk. flush() writes at once; the destructor writes what is
// still pending. JSON cannot tell data from text or an integral double from an integer, so
// those two are written as {"$data": "<base64>"} and {"$double": n}.
class KeyValueStore : public std::enable_shared_from_this<KeyValueStore> {
public:
    ~KeyValueStore();

    // An empty store that lives only in memory.
    static std::shared_ptr<KeyValueStore> inMemory();
    // The store backed by the file at path (created on the first write, folder included).
    // Nothing when an existing file cannot be read or is not a JSON object.
    static std::shared_ptr<KeyValueStore> openFile(const QString& path);
    // The suite named name: $XDG_CONFIG_HOME/<name>.json. Nothing for a name that is not a plain
    // file name, or a file that cannot be opened.
    static std::shared_ptr<KeyValueStore> openSuite(const QString& name);
    // The process's standard store, $XDG_CONFIG_HOME/<app id>/defaults.json, shared by every
    // caller; an in-memory store when that file cannot be opened.
    static std::shared_ptr<KeyValueStore> standard();
    static QString suitePath(const QString& name);
    static QString standardPath();

    // The file behind the store; empty for the in-memory form.
    QString path() const { return m_path; }

    // Whether the store holds an object (of any type) for key.
    bool contains(const QString& key) const;
    // The stored object as it is; invalid when absent.
    QVariant object(const QString& key) const;
    QStringList keys() const;

    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;
    bool boolean(const QString& key) const;
    // Text as stored, or a number in text form; none for other types and absent keys.
    std::optional<QString> string(const QString& key) const;
    // Data only; none for other types and absent keys.
    std::optional<QByteArray> data(const QString& key) const;

    // Stores value under key. Only the types above are accepted (int and other integral types
    // are kept as integers); anything else is refused with a log line. An invalid QVariant
    // removes the key.
    void setObject(const QString& key, const QVariant& value);
    void setInteger(const QString& key, qint64 value) { setObject(key, QVariant(value)); }
    void setDouble(const QString& key, double value) { setObject(key, QVariant(value)); }
    void setBool(const QString& key, bool value) { setObject(key, QVariant(value)); }
    void setString(const QString& key, const QString& value) { setObject(key, QVariant(value)); }
    void setData(const QString& key, const QByteArray& value) { setObject(key, QVariant(value)); }
    void remove(const QString& key);
    // Writes pending changes to the file now and waits for the write.
    void flush();

    // The value as it is written to the file, and back. Exposed for tests.
    static QJsonValue encode(const QVariant& value);
    static QVariant decode(const QJsonValue& value);

    // Readers applied to a single object (the conversions of integer(), doubleValue(), ...).
    static qint64 toInteger(const QVariant& value);
    static double toDouble(const QVariant& value);
    static bool toBool(const QVariant& value);

private:
    KeyValueStore() = default;
    void changedLocked();
    void write(const std::map<QString, QVariant>& values) const;

    mutable std::mutex m_mutex;
    std::map<QString, QVariant> m_values;
    QString m_path;
    bool m_pending = false;  // a change not yet written (under m_mutex)
    std::mutex m_writeMutex; // orders snapshots and writes

};
