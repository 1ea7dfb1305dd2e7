#pragma once

#include "Services/MeetingDetection/BrowserWindowTitleReading.h"

class WindowList;

// Titles of the X11 client windows that belong to a browser family: by WM_CLASS class or by the
// window owner's executable.
class BrowserWindowTitleReader final : public BrowserWindowTitleReading {
public:
    explicit BrowserWindowTitleReader(WindowList* windows = nullptr); // nullptr: WindowList::shared()
    std::optional<QStringList> windowTitles(const QString& mainBundleID) override;

private:
    WindowList* m_windows;
};
