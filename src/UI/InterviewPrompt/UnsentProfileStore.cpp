/*
 * Keeps the setup's unsent answers and a "sent" marker as two maps in the settings defaults, each
 * tagged with an account digest, so that both follow the account whose information is loaded.
 * load, keep, sent and wasSent first register a one-time observer of account changes and then
 * settle the records: an unowned record is claimed by the current account, another account's is
 * removed. keep drops the sent marker before writing the answers, and sent drops the answers
 * before writing the marker, so at most one of the two survives those calls.
 */
#include "UI/InterviewPrompt/UnsentProfileStore.h"

#include "Foundation/NotificationCenter.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/Hashing.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"
#include "Platform/UserNotifier.h"

#include <QVariantMap>

namespace UnsentProfileStore {
namespace {

const QString kKey = QStringLiteral("unsentInterviewProfile");
const QString kSentKey = QStringLiteral("sentInterviewProfile");
const QString kAccount = QStringLiteral("account");

// A value that is not a list gives an empty list; entries that are not strings are skipped, not
// converted.
QStringList stringList(const QVariant& value)
{
    QStringList list;
    for (const QVariant& item : value.toList())
        if (item.typeId() == QMetaType::QString)
            list << item.toString();
    return list;
}

QVariantList variantList(const QStringList& list)
{
    QVariantList out;
    for (const QString& s : list)
        out << s;
    return out;
}

// Anything stored under key that is not a map counts as no record at all.
std::optional<QVariantMap> record(const QString& key)
{
    const QVariant stored = Settings::shared().defaults().object(key);
    if (stored.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return stored.toMap();
}

// A record stays with the account it was made for: one made before any account was known is the
// first known account's, one of another account than the one loaded now is forgotten.
void settle()
{
    const QString current = currentAccount();
    // With no account known, records are neither claimed nor removed, so an unowned record waits
    // for the first account that loads.
    if (current.isEmpty())
        return;
    for (const QString& key : { kKey, kSentKey }) {
        std::optional<QVariantMap> map = record(key);
        if (!map)
            continue;
        const QString owner = map->value(kAccount).toString();
        if (owner.isEmpty()) {
            map->insert(kAccount, current);
            Settings::shared().defaults().setObject(key, *map);
        } else if (owner != current) {
            Settings::shared().defaults().remove(key);
            // Only the answers have a notice; another account's sent marker is simply removed.
            if (key == kKey)
                UserNotifier::withdraw(QString::fromLatin1(kNoticeTag)); // they are no longer kept
        }
    }
}

void followAccount()
{
    // The static initializer runs the registration once per process, however many calls reach
    // here; after it, each account change settles the records even when nobody loads them.
    static const bool following = [] {
        NotificationCenter::shared().addObserver(
            QString::fromLatin1(NotificationName::veskelAccountDidChange), nullptr, [](const QVariantMap&) { settle(); });
        return true;
    }();
    (void)following;
}

} // namespace

QString currentAccount()
{
    const auto& info = VeskelAccount::shared().accountInfo();
    if (!info || info->email.trimmed().isEmpty())
        return {};
    // Trimming and lowercasing first makes emails that differ only in case or surrounding spaces
    // give the same digest.
    return Hashing::sha256(info->email.trimmed().toLower().toUtf8());
}

std::optional<UnsentProfile> load()
{
    followAccount();
    settle();
    const std::optional<QVariantMap> map = record(kKey);
    if (!map)
        return std::nullopt;
    UnsentProfile profile;
    profile.targetRole = map->value(QStringLiteral("targetRole")).toString();
    // A record without a target role counts as none, even if it holds skills or a CV path.
    if (profile.targetRole.trimmed().isEmpty())
        return std::nullopt;
    profile.hardSkills = stringList(map->value(QStringLiteral("hardSkills")));
    profile.softSkills = stringList(map->value(QStringLiteral("softSkills")));
    const QString cv = map->value(QStringLiteral("cvPath")).toString();
    // An empty stored path means no CV.
    if (!cv.isEmpty())
        profile.cvPath = cv;
    profile.failure = map->value(QStringLiteral("failure")).toString();
    profile.account = map->value(kAccount).toString();
    return profile;
}

void keep(const UnsentProfile& profile)
{
    followAccount();
    QVariantMap map {
        { QStringLiteral("targetRole"), profile.targetRole },
        { QStringLiteral("hardSkills"), variantList(profile.hardSkills) },
        { QStringLiteral("softSkills"), variantList(profile.softSkills) },
        { QStringLiteral("failure"), profile.failure },
        { kAccount, profile.account.isEmpty() ? currentAccount() : profile.account },
    };
    if (profile.cvPath)
        map.insert(QStringLiteral("cvPath"), *profile.cvPath);
    // New answers drop the marker, so wasSent is false until they are sent again.
    Settings::shared().defaults().remove(kSentKey);
    Settings::shared().defaults().setObject(kKey, map);
    // When the answers' account differs from a known current one, this settle removes them at once
    // and withdraws the notice.
    settle();
}

void forget()
{
    Settings::shared().defaults().remove(kKey);
}

void sent(const QString& account)
{
    followAccount();
    forget();
    // An empty account falls back to the current one, as in keep.
    Settings::shared().defaults().setObject(kSentKey, QVariantMap { { kAccount, account.isEmpty() ? currentAccount() : account } });
    settle();
    UserNotifier::withdraw(QString::fromLatin1(kNoticeTag));
    NotificationCenter::shared().post(QString::fromLatin1(kSentNotification));
}

bool wasSent()
{
    followAccount();
    // Settling first keeps another account's marker from counting.
    settle();
    return record(kSentKey).has_value();
}

} // namespace UnsentProfileStore
