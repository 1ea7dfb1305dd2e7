#include "PlatformFakes.h"

#include "UI/AccessibilityOnboardingAlert.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {
// Clicks the button with that text once the alert is up.
void clickWhenShown(const QString& text)
{
    QTimer* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text) {
                timer->stop();
                timer->deleteLater();
                b->click();
            }
    });
    timer->start(10);
}
} // namespace

TEST(AccessibilityOnboardingAlert, FirstButtonRunsTheClosureLaterDoesNothing)
{
    FakePermissions permissions;
    int opened = 0;
    clickWhenShown(QStringLiteral("Later"));
    EXPECT_EQ(AccessibilityOnboardingAlert::make([&] { ++opened; }).runModal(), QMessageBox::Cancel);
    EXPECT_EQ(opened, 0);

    clickWhenShown(QStringLiteral("Open System Settings"));
    EXPECT_EQ(AccessibilityOnboardingAlert::make([&] { ++opened; }).runModal(), QMessageBox::Open);
    EXPECT_EQ(opened, 1);

    clickWhenShown(QStringLiteral("Open System Settings")); // default: the Accessibility pane
    AccessibilityOnboardingAlert::make().runModal();
    EXPECT_EQ(permissions.opened, std::vector { SettingsPane::accessibility });
}
