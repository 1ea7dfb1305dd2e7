/*
 * Builds the launch alert shown when pasting into other applications is not possible, choosing its
 * text by what is missing. make() picks the case from whether an X11 connection exists, and
 * runModal shows both texts in an information box with only OK.
 */
#include "UI/AccessibilityOnboardingAlert.h"

#include "Platform/X11/X11Connection.h"

AccessibilityOnboardingAlert AccessibilityOnboardingAlert::make()
{
    // When a connection exists the display is present, so the missing piece is taken to be XTEST.
    return make(X11Connection::connection() ? Missing::xtest : Missing::display);
}

AccessibilityOnboardingAlert AccessibilityOnboardingAlert::make(Missing missing)
{
    AccessibilityOnboardingAlert alert;
    alert.m_missing = missing;
    return alert;
}

QString AccessibilityOnboardingAlert::message() const
{
    return QStringLiteral("Brinvo Cannot Paste into Other Applications");
}

QString AccessibilityOnboardingAlert::informativeText() const
{
    // The xtest case breaks out to the shared text after the switch.
    switch (m_missing) {
    case Missing::display:
        return QStringLiteral("Brinvo is not running on an X11 display, so it can neither paste into other "
                              "applications nor receive its global shortcuts. Start it in an X11 session, or in a "
                              "Wayland session with XWayland.");
    case Missing::xtest:
        break;
    }
    return QStringLiteral("The X server has no XTEST extension, so Brinvo cannot send the paste keystroke to other "
                          "applications. Transcripts are still copied to the clipboard: paste them with Ctrl+V.");
}

QMessageBox::StandardButton AccessibilityOnboardingAlert::runModal() const
{
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setText(message());
    box.setInformativeText(informativeText());
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return QMessageBox::Ok;
}
