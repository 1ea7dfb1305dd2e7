#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The fixed tables the wizard's screens show.
namespace OnboardingCatalog {

struct Role {
    QString id;
    QString title;
    QString emoji;
};

// A feature card: symbol name (SymbolCatalog), title and short text.
struct Feature {
    QString symbol;
    QString title;
    QString blurb;
};

struct InterestOption {
    QString id;
    QString symbol;
    QString title;
    QString blurb;
};

const std::vector<Role>& roles();
// Suggested hard skills by role id; every role but "other".
const QHash<QString, QStringList>& hardSkillsByRole();
const QStringList& defaultHardSkills();
const QStringList& softSkills();
const std::vector<InterestOption>& interestOptions();
// The pitch screen's cards. There is no card promising invisibility on screen shares: an X11
// window cannot keep itself out of a screen capture.
const std::vector<Feature>& pitchFeatures();
// The recording-modes cards; the voice-notes card names stopAndPasteKeys, the stop-and-paste
// shortcut as key caps, and points to the panel's pill without one.
std::vector<Feature> recordingModes(const std::optional<QString>& stopAndPasteKeys);
// The same with the live stop-and-paste shortcut.
std::vector<Feature> recordingModes();
// The recording-modes screen's subtitle: the voice shortcut's key caps when it is live, and the
// tray only where one shows the icon.
QString recordingModesSubtitle(const std::optional<QString>& voiceKeys, bool trayShown);

// Exact, case-sensitive match on the id.
std::optional<Role> role(const QString& id);
// The role's list, else (no id, unknown id, "other") the default list.
QStringList hardSkillSuggestions(const std::optional<QString>& roleID);

} // namespace OnboardingCatalog
