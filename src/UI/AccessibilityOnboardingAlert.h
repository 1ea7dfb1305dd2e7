#pragma once

#include <QMessageBox>
#include <QString>

// The launch alert shown while the program cannot paste into other applications. On X11 no
// setting grants that: the alert says what is missing and has only an OK button.
class AccessibilityOnboardingAlert {
public:
    enum class Missing { display, xtest };

    // What is missing on this desktop: an X11 display, else the XTEST extension.
    static AccessibilityOnboardingAlert make();
    static AccessibilityOnboardingAlert make(Missing missing);

    QString message() const;
    QString informativeText() const;

    // Runs modally; returns QMessageBox::Ok.
    QMessageBox::StandardButton runModal() const;

private:
    Missing m_missing = Missing::display;
};
