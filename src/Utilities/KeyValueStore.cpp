/*
 * Keeps typed settings in a map guarded by a per-store mutex, and mirrors file-backed stores to a
 * JSON file through a shared writer queue. setObject normalizes a value to a stored type, saves it
 * and calls changedLocked. That call marks the store pending, lists it as live and queues one
 * task, which flushes only while the store is still listed. flush snapshots the map and writes it
 * through encode, and openFile reads it back through decode. The destructor unlists the store
 * before its final flush, so a task still queued for it finds it gone and skips.
 */
#include "Utilities/KeyValueStore.h"

#include "Utilities/AppPaths.h"
#include "Utilities/BuildVariant.h"
#include "Foundation/SerialQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>
#include <limits>
#include <set>

Q_LOGGING_CATEGORY(lcStore, "Settings")

namespace {

// Keys of the one-key JSON objects that mark data and integral doubles; see encode and decode.
const QString kDataTag = QStringLiteral("$data");
const QString kDoubleTag = QStringLiteral("$double");

// Character types are not listed, so normalized refuses them.
bool isIntegral(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant& v)
{
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// Brings a value to the stored types; invalid when the value has another type.
QVariant normalized(const QVariant& v)
{
    // A bool stays a bool rather than becoming 0 or 1, since the readers and the file tell the two
    // apart.
    if (v.typeId() == QMetaType::Bool)
        return QVariant(v.toBool());
    if (isIntegral(v)) {
        if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
            return QVariant(static_cast<qint64>(v.toULongLong()));
        return QVariant(v.toLongLong());
    }
    if (isFloating(v))
        return QVariant(v.toDouble());
    if (v.typeId() == QMetaType::QString)
        return v;
    if (v.typeId() == QMetaType::QByteArray)
        return v;
    // Becomes a list of strings, as only QVariantList is stored and encoded as an array.
    if (v.typeId() == QMetaType::QStringList) {
        QVariantList out;
        for (const QString& s : v.toStringList())
            out.append(s);
        return out;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        // One element of an unstored type refuses the whole list, e.g. a list holding a QPoint;
        // maps below follow the same rule.
        for (const QVariant& item : v.toList()) {
            const QVariant n = normalized(item);
            if (!n.isValid())
                return {};
            out.append(n);
        }
        return out;
    }
    if (v.typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap in = v.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) {
            const QVariant n = normalized(it.value());
            if (!n.isValid())
                return {};
            out.insert(it.key(), n);
        }
        return out;
    }
    return {};
}

// The leading number of a text, as the typed readers see it: blanks, a sign, digits, a fraction
// and an exponent; "" when the text does not begin with a number.
QString numericPrefix(const QString& text, bool integerOnly)
{
    // real takes "  -3.5e2kg" to "-3.5e2" and ".5" to ".5"; whole takes "12.9" to "12"; "abc"
    // matches neither.
    static const QRegularExpression real(QStringLiteral(R"(^\s*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?))"));
    static const QRegularExpression whole(QStringLiteral(R"(^\s*([+-]?\d+))"));
    const auto m = (integerOnly ? whole : real).match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

// NaN reads as 0. The literal 9223372036854775807.0 rounds to 2^63 as a double, so the first bound
// catches every value the cast cannot hold, e.g. 1e300 gives the maximum. Inside the range the
// cast truncates toward zero, so -2.9 gives -2.
qint64 saturated(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

// Every file-backed store queues its writes here; the queue is created on first use.
SerialQueue& writerQueue()
{
    static SerialQueue* queue = new SerialQueue(QStringLiteral("com.veskel.settings-writer"));
    return *queue;
}

// Stores that may still be written behind their callers. The writer flushes a store only while
// holding this lock and only while the store is listed, so a store's destructor (which unlists it
// under the same lock) waits for a write in progress and none starts after it.
struct LiveStores {
    // Taken by the writer task for the whole of its flush.
    std::mutex mutex;
    // Keyed by address: being listed only means the store has not yet been destroyed.
    std::set<const KeyValueStore*> stores;
};

LiveStores& liveStores()
{
    static LiveStores* live = new LiveStores;
    return *live;
}

} // namespace

KeyValueStore::~KeyValueStore()
{
    {
        // Unlisting first makes any task still queued for this store skip it; if a task is
        // flushing, this lock waits for it to finish.
        auto& live = liveStores();
        std::lock_guard lock(live.mutex);
        live.stores.erase(this);
    }
    // Writes what is still pending on this thread, and returns at once when nothing is.
    flush();
}

std::shared_ptr<KeyValueStore> KeyValueStore::inMemory()
{
    // Uses new rather than make_shared, which cannot reach the private constructor. The store has
    // no path, so its changes are never queued for writing.
    return std::shared_ptr<KeyValueStore>(new KeyValueStore);
}

std::shared_ptr<KeyValueStore> KeyValueStore::openFile(const QString& path)
{
    std::shared_ptr<KeyValueStore> store(new KeyValueStore);
    store->m_path = path;
    QFile file(path);
    // A missing file gives an empty store; the first write creates the file.
    if (!file.exists())
        return store;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcStore) << "Cannot read" << path << file.errorString();
        // An unreadable or malformed file gives no store, so no store exists that could overwrite
        // it with an empty map.
        return nullptr;
    }
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcStore) << "Not a settings document:" << path << error.errorString();
        return nullptr;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QVariant v = decode(it.value());
        // Entries that decode as invalid, such as a JSON null, are dropped.
        if (v.isValid())
            store->m_values[it.key()] = v;
    }
    return store;
}

QString KeyValueStore::suitePath(const QString& name)
{
    // The name is not checked here; openSuite does that.
    return AppPaths::configHome() + QLatin1Char('/') + name + QStringLiteral(".json");
}

QString KeyValueStore::standardPath()
{
    return AppPaths::configHome() + QLatin1Char('/') + BuildVariant::bundleIdentifier() + QStringLiteral("/defaults.json");
}

std::shared_ptr<KeyValueStore> KeyValueStore::openSuite(const QString& name)
{
    // Only a plain file name is taken: "a/b", "." and ".." give nothing.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return nullptr;
    return openFile(suitePath(name));
}

std::shared_ptr<KeyValueStore> KeyValueStore::standard()
{
    // The lambda runs once, on the first call, even across threads, and later calls share its
    // result; the in-memory fallback means callers never get null.
    static std::shared_ptr<KeyValueStore> store = [] {
        auto opened = openFile(standardPath());
        if (!opened) {
            qCWarning(lcStore) << "Using in-memory defaults; changes will not be kept";
            opened = inMemory();
        }
        return opened;
    }();
    return store;
}

bool KeyValueStore::contains(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.count(key) != 0;
}

QVariant KeyValueStore::object(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key);
    return it == m_values.end() ? QVariant() : it->second;
}

QStringList KeyValueStore::keys() const
{
    std::lock_guard lock(m_mutex);
    QStringList out;
    for (const auto& [k, v] : m_values)
        out.append(k);
    return out;
}

// true gives 1, 2.9 gives 2 through saturated, " 42abc" gives 42, and "abc", lists, maps and data
// give 0.
qint64 KeyValueStore::toInteger(const QVariant& v)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1 : 0;
    if (v.typeId() == QMetaType::LongLong)
        return v.toLongLong();
    if (v.typeId() == QMetaType::Double)
        return saturated(v.toDouble());
    if (v.typeId() == QMetaType::QString) {
        const QString prefix = numericPrefix(v.toString(), true);
        if (prefix.isEmpty())
            return 0;
        bool ok = false;
        const qint64 n = prefix.toLongLong(&ok);
        if (ok)
            return n;
        // Digits too many for qint64, e.g. "99999999999999999999", clamp to the bound of their
        // sign.
        return prefix.startsWith(QLatin1Char('-')) ? std::numeric_limits<qint64>::min()
                                                   : std::numeric_limits<qint64>::max();
    }
    return 0;
}

double KeyValueStore::toDouble(const QVariant& v)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1.0 : 0.0;
    if (v.typeId() == QMetaType::LongLong)
        return static_cast<double>(v.toLongLong());
    if (v.typeId() == QMetaType::Double)
        return v.toDouble();
    if (v.typeId() == QMetaType::QString) {
        const QString prefix = numericPrefix(v.toString(), false);
        // Text like "1e3x" reads as 1000; text with no leading number reads as 0.
        return prefix.isEmpty() ? 0.0 : prefix.toDouble();
    }
    return 0.0;
}

bool KeyValueStore::toBool(const QVariant& v)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (v.typeId() == QMetaType::LongLong)
        return v.toLongLong() != 0;
    if (v.typeId() == QMetaType::Double)
        return v.toDouble() != 0.0;
    if (v.typeId() == QMetaType::QString) {
        // "YES", "true", "t", "y" or a number that is not zero.
        static const QRegularExpression truthy(QStringLiteral(R"(^\s*([yYtT]|[+-]?0*[1-9]))"));
        // "no", " 0" and "0.5" read false; "007", "-1" and "Tuesday" read true.
        return truthy.match(v.toString()).hasMatch();
    }
    return false;
}

// Each reader locks once inside object() and converts the copy outside the lock.
qint64 KeyValueStore::integer(const QString& key) const { return toInteger(object(key)); }
double KeyValueStore::doubleValue(const QString& key) const { return toDouble(object(key)); }
bool KeyValueStore::boolean(const QString& key) const { return toBool(object(key)); }

std::optional<QString> KeyValueStore::string(const QString& key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        // Gives the shortest form that reads back the same: 0.1 gives "0.1" and 3.0 gives "3".
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        return std::nullopt;
    }
}

std::optional<QByteArray> KeyValueStore::data(const QString& key) const
{
    const QVariant v = object(key);
    if (v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

void KeyValueStore::setObject(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        // Removal goes through remove(), so a write is queued only when the key existed.
        remove(key);
        return;
    }
    // Normalized before locking, so a refused value leaves both the map and the file untouched.
    const QVariant v = normalized(value);
    if (!v.isValid()) {
        qCWarning(lcStore) << "Refused a value of type" << value.typeName() << "for" << key;
        return;
    }
    std::lock_guard lock(m_mutex);
    m_values[key] = v;
    changedLocked();
}

void KeyValueStore::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    // erase returns the number removed, so an absent key changes nothing and queues no write.
    if (m_values.erase(key))
        changedLocked();
}

QJsonValue KeyValueStore::encode(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return QJsonValue(v.toLongLong());
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Integral doubles are tagged so they read back as doubles: 3.0 is written as {"$double":
        // 3}, while 2.5 is written as a plain 2.5.
        if (std::isfinite(d) && d == std::trunc(d))
            return QJsonObject { { kDoubleTag, d } };
        return d;
    }
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QByteArray:
        return QJsonObject { { kDataTag, QString::fromLatin1(v.toByteArray().toBase64()) } };
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant& item : v.toList())
            a.append(encode(item));
        return a;
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            o.insert(it.key(), encode(it.value()));
        return o;
    }
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

QVariant KeyValueStore::decode(const QJsonValue& j)
{
    switch (j.type()) {
    case QJsonValue::Bool:
        return j.toBool();
    case QJsonValue::Double: {
        const QVariant v = j.toVariant(); // qint64 for integers, double otherwise
        // So 3 reads back as an integer and 3.5 as a double.
        return v.typeId() == QMetaType::LongLong ? QVariant(v.toLongLong()) : QVariant(v.toDouble());
    }
    case QJsonValue::String:
        return j.toString();
    case QJsonValue::Array: {
        QVariantList out;
        for (const QJsonValue& item : j.toArray()) {
            const QVariant v = decode(item);
            if (v.isValid())
                out.append(v);
        }
        return out;
    }
    case QJsonValue::Object: {
        const QJsonObject o = j.toObject();
        // A one-key object counts as tagged only when its value has the tag's JSON type: {"$data":
        // 5} decodes as a map.
        if (o.size() == 1 && o.contains(kDataTag) && o.value(kDataTag).isString())
            return QByteArray::fromBase64(o.value(kDataTag).toString().toLatin1());
        if (o.size() == 1 && o.contains(kDoubleTag) && o.value(kDoubleTag).isDouble())
            return o.value(kDoubleTag).toDouble();
        QVariantMap out;
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QVariant v = decode(it.value());
            if (v.isValid())
                out.insert(it.key(), v);
        }
        return out;
    }
    default:
        return {};
    }
}

void KeyValueStore::changedLocked()
{
    // In-memory stores never queue a write. When m_pending is already set, a task is queued and
    // its later snapshot will take this change.
    if (m_path.isEmpty() || m_pending)
        return;
    m_pending = true;
    {
        auto& live = liveStores();
        std::lock_guard lock(live.mutex);
        // Listed before the task is queued, so the task finds the store.
        live.stores.insert(this);
    }
    // The task holds the live-store lock across the flush, so the destructor cannot finish while
    // the write is in progress.
    writerQueue().async([this] {
        auto& live = liveStores();
        std::lock_guard lock(live.mutex);
        if (live.stores.count(this))
            flush();
    });
}

void KeyValueStore::flush()
{
    // Snapshot and write under one lock, so a later snapshot is never overwritten by an earlier one.
    std::lock_guard writeLock(m_writeMutex);
    std::map<QString, QVariant> snapshot;
    {
        std::lock_guard lock(m_mutex);
        // Already written, by the queued task or an earlier flush(), so there is nothing to do.
        if (!m_pending)
            return;
        // Cleared before the write, so a change made during the write sets it again and queues a
        // new task.
        m_pending = false;
        snapshot = m_values;
    }
    // Written outside m_mutex, so readers and setters do not wait for the disk.
    write(snapshot);
}

void KeyValueStore::write(const std::map<QString, QVariant>& values) const
{
    QJsonObject root;
    for (const auto& [k, v] : values) {
        const QJsonValue j = encode(v);
        // Values that encode cannot express, which come back as Undefined, are left out of the
        // file.
        if (!j.isUndefined())
            root.insert(k, j);
    }
    const QFileInfo info(m_path);
    // The folder is made with default modes; only the file is restricted.
    if (!QDir().mkpath(info.absolutePath())) {
        qCWarning(lcStore) << "Cannot create the folder of" << m_path;
        return;
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcStore) << "Cannot write" << m_path << file.errorString();
        return;
    }
    // Sets owner read and write only, i.e. mode 0600, before the contents are written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    // commit replaces the file in one step; on failure the old file stays as it was.
    if (!file.commit())
        qCWarning(lcStore) << "Cannot write" << m_path << file.errorString();
}
