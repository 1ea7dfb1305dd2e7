/*
 * Finds the family for the key, lists the X11 client windows and collects the titles of those that
 * belong to the family.
 */
#include "Services/MeetingDetection/BrowserWindowTitleReader.h"

#include "Platform/WindowList.h"
#include "Services/MeetingDetection/MeetingAppClassifier.h"

BrowserWindowTitleReader::BrowserWindowTitleReader(WindowList* windows)
    : m_windows(windows)
{
}

std::optional<QStringList> BrowserWindowTitleReader::windowTitles(const QString& mainBundleID)
{
    const std::optional<MeetingAppClassifier::BrowserFamily> family =
        MeetingAppClassifier::familyForMainBundleID(mainBundleID);
    if (!family)
        return std::nullopt;
    WindowList& list = m_windows ? *m_windows : WindowList::shared();
    const std::optional<QList<WindowList::Window>> windows = list.clientWindows();
    if (!windows)
        return std::nullopt;

    bool found = false;
    QStringList titles;
    for (const WindowList::Window& w : *windows) {
        const bool byClass = family->windowClasses.contains(w.wmClass, Qt::CaseInsensitive);
        // A window whose executable is unknown can match only by class.
        const bool byExecutable = !w.executable.isEmpty() && family->executables.contains(w.executable);
        if (!byClass && !byExecutable)
            continue;
        // found counts matching windows even when they have no title. A browser whose windows are
        // all untitled therefore gives an empty list rather than nothing.
        found = true;
        if (!w.title.isEmpty())
            titles.append(w.title);
    }
    if (!found)
        return std::nullopt;
    return titles;
}
