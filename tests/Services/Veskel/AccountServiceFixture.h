/*
 * Shared fixture for the account service tests. Each test gets scoped settings, a fake HTTP
 * service whose root URL becomes the shared server URL, and a manual clock, and it starts and ends
 * with no device token stored. NotificationLog subscribes at construction to the account-change
 * and API-key-change notifications and appends each name as it arrives.
 */
#pragma once

#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/NotificationCenter.h"
#include "ManualClock.h"
#include "ScopedSettings.h"
#include "TestWait.h"
#include "Utilities/Settings.h"

#include <QObject>
#include <QStringList>

// Records the account and credential notifications in the order they were posted.
class NotificationLog : public QObject {
public:
    NotificationLog()
    {
        for (const char* name : { NotificationName::veskelAccountDidChange, NotificationName::tamblixAPIKeyDidChange }) {
            const QString n = QString::fromLatin1(name);
            // The name is captured by value because the loop's local string ends with each
            // iteration while the observer outlives it.
            NotificationCenter::shared().addObserver(n, this, [this, n](const QVariantMap&) { names.append(n); });
        }
    }
    int count(const char* name) const { return int(names.count(QString::fromLatin1(name))); }
    QStringList names;
};

// Fresh shared settings pointed at a fake service, with or without a stored token.
class AccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QString());
    }
    void TearDown() override { Settings::shared().setVeskelDeviceToken(QString()); }

    static void signInAs(const QString& token) { Settings::shared().setVeskelDeviceToken(token); }
    static QString token() { return Settings::shared().veskelDeviceToken(); }

    ScopedSettings freshSettings;
    FakeBrinvoService fake;
    ManualClock clock;
};
