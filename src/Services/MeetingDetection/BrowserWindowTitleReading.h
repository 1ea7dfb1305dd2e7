#pragma once

#include <QStringList>

#include <optional>

// Reads the window titles of a browser family (keyed by its mainBundleID). Nothing means the
// titles cannot be read (no X server, or no X11 window of that browser); an empty list means the
// browser's windows show no titles.
class BrowserWindowTitleReading {
public:
    virtual ~BrowserWindowTitleReading() = default;
    virtual std::optional<QStringList> windowTitles(const QString& mainBundleID) = 0;
};
