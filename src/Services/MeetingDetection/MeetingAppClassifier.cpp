/*
 * Holds the fixed tables behind classification: meeting applications, browser families and title
 * markers. classify checks an identity against the application rows first and the browser families
 * second, so an identity matched by both counts as an application. The detector uses classify to
 * pick interesting processes, familyForMainBundleID to let the window reader find a family again,
 * and the title checks on the titles it reads.
 */
#include "Services/MeetingDetection/MeetingAppClassifier.h"

#include <QRegularExpression>

namespace {

// Prefix rows match any identity starting with the text, case-sensitively. Exact rows match only
// the whole identity and serve executable base names.
enum class Match { prefix, exact };

struct AppRow {
    const char* identity;
    const char* platformName;
    Match match;
};

// Tried in order; the first row that matches gives the platform.
const AppRow kMeetingApps[] = {
    { "us.zoom.xos", "Zoom", Match::prefix },
    { "us.zoom.Zoom", "Zoom", Match::prefix },
    { "zoom", "Zoom", Match::exact },
    { "com.microsoft.teams", "Microsoft Teams", Match::prefix },
    { "Cisco-Systems.Spark", "Webex", Match::prefix },
    { "com.webex.", "Webex", Match::prefix },
    { "com.cisco.webex", "Webex", Match::prefix },
    { "CiscoCollabHost", "Webex", Match::exact },
    { "webex", "Webex", Match::exact },
    { "com.tinyspeck.slackmacgap", "Slack", Match::prefix },
    { "com.slack.Slack", "Slack", Match::prefix },
    { "slack", "Slack", Match::exact },
    { "com.hnc.Discord", "Discord", Match::prefix },
    { "com.discordapp.Discord", "Discord", Match::prefix },
    { "Discord", "Discord", Match::exact },
    { "discord", "Discord", Match::exact },
    { "com.apple.FaceTime", "FaceTime", Match::prefix },
    { "com.apple.avconferenced", "FaceTime", Match::prefix },
    { "com.skype.skype", "Skype", Match::prefix },
    { "com.skype.Client", "Skype", Match::prefix },
    { "skypeforlinux", "Skype", Match::exact },
    { "net.whatsapp.WhatsApp", "WhatsApp", Match::prefix },
    { "ru.keepcoder.Telegram", "Telegram", Match::prefix },
    { "org.telegram.desktop", "Telegram", Match::prefix },
    { "telegram-desktop", "Telegram", Match::exact },
    { "Telegram", "Telegram", Match::exact },
    { "com.viber.osx", "Viber", Match::prefix },
    { "com.viber.Viber", "Viber", Match::prefix },
    { "Viber", "Viber", Match::exact },
    { "jp.naver.line.mac", "LINE", Match::prefix },
};

// Identities starting with this prefix are never classified as meetings; the check runs before
// both tables.
const char* const kOwnPrefix = "com.Veskel.";

// Lower-case substrings of window titles that show an online meeting.
const char* const kTitleMarkers[] = {
    "google meet", "zoom meeting", "zoom workplace", "microsoft teams", "webex", "whereby", "jitsi",
    "discord", "huddle",
    "meet.google.com", "zoom.us", "meet.jit.si", "teams.live.com", "gather.town",
};

// Case-sensitive prefix test; an empty prefix list gives false.
bool startsWithAny(const QString& id, const QStringList& prefixes)
{
    for (const QString& p : prefixes) {
        if (id.startsWith(p, Qt::CaseSensitive))
            return true;
    }
    return false;
}

} // namespace

const QList<MeetingAppClassifier::BrowserFamily>& MeetingAppClassifier::browserFamilies()
{
    using S = QStringList;
    // Built once on first use. The fields are, in order: display name, id prefixes, main key,
    // executables and window classes. A family with empty executable and class lists can be
    // classified only by id prefix, and BrowserWindowTitleReader never finds its windows, so it
    // returns nothing for it.
    static const QList<BrowserFamily> families = {
        { "Chrome", S { "com.google.Chrome", "org.chromium.Chromium" }, "com.google.Chrome",
            S { "chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser" },
            S { "google-chrome", "chromium", "chromium-browser" } },
        { "Edge", S { "com.microsoft.edgemac", "com.microsoft.Edge" }, "com.microsoft.edgemac",
            S { "msedge", "microsoft-edge", "microsoft-edge-stable" }, S { "microsoft-edge" } },
        { "Brave", S { "com.brave.Browser" }, "com.brave.Browser", S { "brave", "brave-browser" },
            S { "brave-browser" } },
        { "Vivaldi", S { "com.vivaldi.Vivaldi" }, "com.vivaldi.Vivaldi", S { "vivaldi-bin", "vivaldi" },
            S { "vivaldi-stable", "vivaldi" } },
        { "Arc", S { "company.thebrowser.Browser", "company.thebrowser.browser" }, "company.thebrowser.Browser",
            S {}, S {} },
        { "Opera", S { "com.operasoftware.Opera", "com.opera.Opera" }, "com.operasoftware.Opera", S { "opera" },
            S { "opera" } },
        { "Firefox", S { "org.mozilla.firefox", "org.mozilla.plugincontainer" }, "org.mozilla.firefox",
            S { "firefox", "firefox-esr", "firefox-bin" }, S { "firefox", "firefox-esr" } },
        { "Safari", S { "com.apple.Safari", "com.apple.WebKit" }, "com.apple.Safari", S {}, S {} },
    };
    return families;
}

MeetingAppClassifier::Classification MeetingAppClassifier::classify(const QString& bundleID)
{
    // Empty identities and the app's own processes give the default notMeeting result, with an
    // empty platform name and family.
    if (bundleID.isEmpty() || bundleID.startsWith(QLatin1String(kOwnPrefix)))
        return {};
    for (const AppRow& row : kMeetingApps) {
        const QString identity = QString::fromLatin1(row.identity);
        // With a prefix row "com.example.App", the identity "com.example.App.Helper" matches. With
        // an exact row "app", "app-beta" does not.
        const bool hit = row.match == Match::prefix ? bundleID.startsWith(identity) : bundleID == identity;
        if (hit)
            return { Classification::Kind::nativeApp, QString::fromLatin1(row.platformName), {} };
    }
    for (const BrowserFamily& family : browserFamilies()) {
        // The executable test is exact and case-sensitive, unlike the window-class test in the
        // reader.
        if (startsWithAny(bundleID, family.bundleIDPrefixes) || family.executables.contains(bundleID))
            return { Classification::Kind::browser, {}, family };
    }
    return {};
}

// Exact, case-sensitive comparison of the main key; the first family with that key is returned by
// value.
std::optional<MeetingAppClassifier::BrowserFamily> MeetingAppClassifier::familyForMainBundleID(
    const QString& mainBundleID)
{
    for (const BrowserFamily& family : browserFamilies()) {
        if (family.mainBundleID == mainBundleID)
            return family;
    }
    return std::nullopt;
}

bool MeetingAppClassifier::titleSuggestsMeeting(const QString& title)
{
    // The markers are lower-case, so lowering the title makes the marker test ignore case. An
    // empty title is never a meeting.
    const QString lower = title.toLower();
    if (lower.isEmpty())
        return false;
    for (const char* marker : kTitleMarkers) {
        if (lower.contains(QLatin1String(marker)))
            return true;
    }
    // The code pattern is tried only when "meet" appears somewhere in the title, so "abc-defg-hij
    // - meet" matches while "abc-defg-hij" alone does not.
    if (!lower.contains(QLatin1String("meet")))
        return false;
    // Three, four and three lower-case letters joined by hyphens, between word boundaries.
    // "xabc-defg-hij" fails because the match cannot start inside a word.
    static const QRegularExpression meetCode(QStringLiteral(R"(\b[a-z]{3}-[a-z]{4}-[a-z]{3}\b)"));
    return meetCode.isValid() && meetCode.match(lower).hasMatch();
}

// True as soon as one title qualifies; an empty list gives false.
bool MeetingAppClassifier::anyTitleSuggestsMeeting(const QStringList& titles)
{
    for (const QString& t : titles) {
        if (titleSuggestsMeeting(t))
            return true;
    }
    return false;
}
