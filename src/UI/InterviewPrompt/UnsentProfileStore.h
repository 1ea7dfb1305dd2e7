#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Answers of the setup wizard that did not reach the service, with why: kept in the settings so
// that the wizard's Ready screen and the Interview Prompt window still have them after a relaunch,
// until they are sent or the account changes.
struct UnsentProfile {
    QString targetRole;
    QStringList hardSkills;
    QStringList softSkills;
    std::optional<QString> cvPath;
    QString failure; // the reason the upload gave
};

namespace UnsentProfileStore {

std::optional<UnsentProfile> load();
void keep(const UnsentProfile& profile);
void forget();

} // namespace UnsentProfileStore
