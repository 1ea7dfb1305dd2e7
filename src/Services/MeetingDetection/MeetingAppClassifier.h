#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Fixed knowledge that turns a process identity into evidence of a meeting. An identity is a
// bundle id (the Flatpak id on Linux; the macOS ids stay in the tables and simply never match) or an
// executable's base name; ids match by case-sensitive prefix, executables exactly.
class MeetingAppClassifier {
public:
    struct BrowserFamily {
        QString displayName;           // the platform name reported for a meeting in this browser
        QStringList bundleIDPrefixes;  // bundle and Flatpak ids
        QString mainBundleID;          // the key under which the family's windows are read
        QStringList executables;       // executable base names
        QStringList windowClasses;     // WM_CLASS class names, compared without case

        friend bool operator==(const BrowserFamily&, const BrowserFamily&) = default;
    };

    struct Classification {
        enum class Kind { nativeApp, browser, notMeeting };
        Kind kind = Kind::notMeeting;
        QString platformName;   // nativeApp
        BrowserFamily family;   // browser

        friend bool operator==(const Classification&, const Classification&) = default;
    };

    MeetingAppClassifier() = delete;

    static Classification classify(const QString& bundleID);
    static const QList<BrowserFamily>& browserFamilies();
    static std::optional<BrowserFamily> familyForMainBundleID(const QString& mainBundleID);

    static bool titleSuggestsMeeting(const QString& title);
    static bool anyTitleSuggestsMeeting(const QStringList& titles);
};
