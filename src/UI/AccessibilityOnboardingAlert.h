#pragma once

#include <QMessageBox>

#include <functional>

// The launch alert shown while the program is not trusted for accessibility.
class AccessibilityOnboardingAlert {
public:
    // openSettings runs when the first button ends the alert; by default it opens the
    // Accessibility pane.
    static AccessibilityOnboardingAlert make(std::function<void()> openSettings = {});

    // Runs modally; returns the button that ended it (QMessageBox::Open or QMessageBox::Cancel).
    QMessageBox::StandardButton runModal() const;

private:
    std::function<void()> m_openSettings;
};
