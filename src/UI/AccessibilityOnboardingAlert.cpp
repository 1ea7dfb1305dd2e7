#include "UI/AccessibilityOnboardingAlert.h"

#include "Services/AccessibilityChecker.h"

#include <QPushButton>

AccessibilityOnboardingAlert AccessibilityOnboardingAlert::make(std::function<void()> openSettings)
{
    AccessibilityOnboardingAlert alert;
    alert.m_openSettings = openSettings ? std::move(openSettings) : [] { AccessibilityChecker::openAccessibilitySettings(); };
    return alert;
}

QMessageBox::StandardButton AccessibilityOnboardingAlert::runModal() const
{
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("Accessibility Permission Required"));
    box.setInformativeText(QStringLiteral(
        "Brinvo needs Accessibility permission to paste clips back to other apps. Click \"Open System Settings\" "
        "to enable it under Privacy & Security \u2192 Accessibility."));
    QPushButton* open = box.addButton(QStringLiteral("Open System Settings"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    box.exec();
    if (box.clickedButton() == open) {
        if (m_openSettings)
            m_openSettings();
        return QMessageBox::Open;
    }
    return QMessageBox::Cancel;
}
