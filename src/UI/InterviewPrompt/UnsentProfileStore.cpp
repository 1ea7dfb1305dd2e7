#include "UI/InterviewPrompt/UnsentProfileStore.h"

#include "Foundation/NotificationCenter.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QVariantMap>

namespace UnsentProfileStore {
namespace {

const QString kKey = QStringLiteral("unsentInterviewProfile");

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

// Answers belong to the account that gave them: a new or removed credential forgets them.
void followAccount()
{
    static const bool following = [] {
        NotificationCenter::shared().addObserver(
            QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange), nullptr, [](const QVariantMap&) { forget(); });
        return true;
    }();
    (void)following;
}

} // namespace

std::optional<UnsentProfile> load()
{
    followAccount();
    const QVariant stored = Settings::shared().defaults().object(kKey);
    if (stored.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = stored.toMap();
    UnsentProfile profile;
    profile.targetRole = map.value(QStringLiteral("targetRole")).toString();
    if (profile.targetRole.trimmed().isEmpty())
        return std::nullopt;
    profile.hardSkills = stringList(map.value(QStringLiteral("hardSkills")));
    profile.softSkills = stringList(map.value(QStringLiteral("softSkills")));
    const QString cv = map.value(QStringLiteral("cvPath")).toString();
    if (!cv.isEmpty())
        profile.cvPath = cv;
    profile.failure = map.value(QStringLiteral("failure")).toString();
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
    };
    if (profile.cvPath)
        map.insert(QStringLiteral("cvPath"), *profile.cvPath);
    Settings::shared().defaults().setObject(kKey, map);
}

void forget()
{
    Settings::shared().defaults().remove(kKey);
}

} // namespace UnsentProfileStore
