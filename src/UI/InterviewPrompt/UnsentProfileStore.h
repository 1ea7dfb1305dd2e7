#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Answers of the setup wizard that did not reach the service, with why: kept in the settings so
// that the wizard's Ready screen and the Interview Prompt window still have them after a relaunch,
// until they are sent or another account signs in. A sign-out, the service's refusal of a sign-in
// included, keeps them for the same account's next sign-in.
struct UnsentProfile {
    QString targetRole;
    QStringList hardSkills;
    QStringList softSkills;
    std::optional<QString> cvPath;
    QString failure; // the reason the upload gave
    // The account the answers were given for (UnsentProfileStore::currentAccount() as the upload
    // started); empty when it was not known then.
    QString account;
};

namespace UnsentProfileStore {

// The answers kept, unless they belong to another account than the one whose information is
// loaded now (then they are forgotten).
std::optional<UnsentProfile> load();
// Keeps the answers for their account, else the account known now, else the next one whose
// information loads.
void keep(const UnsentProfile& profile);
void forget();

// The tag of the notice that tells the answers were not saved and are kept; it is withdrawn once
// they are sent or forgotten for another account.
inline constexpr const char* kNoticeTag = "unsent-profile";

// The setup's answers reached the service for account (empty: the account known now): the kept
// ones are forgotten, their notice withdrawn, and the service is known to hold a profile, across
// launches too. Posts kSentNotification.
void sent(const QString& account = {});
// Posted on the process's NotificationCenter whenever the answers were sent, from the wizard or
// the Interview Prompt window.
inline constexpr const char* kSentNotification = "unsentProfileSent";
// Whether the service took the answers, as far as this computer knows, for the account known now.
bool wasSent();

// What tells one account from another, kept beside the answers: a digest of the account's email
// as the service gives it; empty while no account information is loaded.
QString currentAccount();

} // namespace UnsentProfileStore
