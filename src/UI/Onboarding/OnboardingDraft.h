#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The answers the wizard collects. One instance lives as long as the wizard controller; every
// screen reads and writes it, so answers survive Back, Forth and rebuilt screens.
class OnboardingDraft {
public:
    // true: interview preparation; false: general use; none: not answered.
    std::optional<bool> interviewInterested;
    std::optional<QString> roleID;
    QString customRole;
    // Chips switched on, in the order they were switched on.
    QStringList hardSkills;
    QStringList softSkills;
    QString customHardSkills;
    QString customSoftSkills;
    std::optional<QUrl> cvURL;

    // The chosen role's title; for "other" the trimmed custom role; empty without a known role.
    QString targetRole() const;
    bool hasRole() const { return !targetRole().isEmpty(); }
    QStringList allHardSkills() const { return merge(hardSkills, customHardSkills); }
    QStringList allSoftSkills() const { return merge(softSkills, customSoftSkills); }

    // The selection, then the trimmed pieces of freeText split at commas and line breaks, without
    // repeats ignoring case; the first spelling wins and the order is kept.
    static QStringList merge(const QStringList& selected, const QString& freeText);
};
