/*
 * Checks that the alert names what is missing (the X11 display or XTEST), that a bare make()
 * matches the no-display case offscreen, and that, run modally, it offers only OK and opens no
 * settings pane.
 */
#include "PlatformFakes.h"

#include "UI/AccessibilityOnboardingAlert.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

TEST(AccessibilityOnboardingAlert, SaysWhatIsMissingAndOffersOnlyOK)
{
    using Missing = AccessibilityOnboardingAlert::Missing;
    EXPECT_TRUE(AccessibilityOnboardingAlert::make(Missing::display).informativeText().contains("X11 display"));
    EXPECT_TRUE(AccessibilityOnboardingAlert::make(Missing::xtest).informativeText().contains("XTEST"));
    // Offscreen there is no X display.
    EXPECT_EQ(AccessibilityOnboardingAlert::make().informativeText(), AccessibilityOnboardingAlert::make(Missing::display).informativeText());

    FakePermissions permissions;
    QStringList buttons;
    QString text;
    QTimer timer;
    // runModal() blocks the test in its own event loop, so a 10 ms timer polls from inside that
    // loop. Once the box appears, it records the text and the button labels (ampersands stripped)
    // and clicks the first button to end the loop.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        timer.stop();
        text = box->informativeText();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text().remove('&');
        box->buttons().first()->click();
    });
    timer.start(10);
    EXPECT_EQ(AccessibilityOnboardingAlert::make(Missing::xtest).runModal(), QMessageBox::Ok);
    EXPECT_EQ(buttons, QStringList { "OK" });
    EXPECT_TRUE(text.contains("XTEST")) << text.toStdString();
    EXPECT_FALSE(text.contains("System Settings"));
    EXPECT_TRUE(permissions.opened.empty()); // no settings pane to open on X11
}
