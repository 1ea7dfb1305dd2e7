#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/KeychainSecretStore.h"

#include <gtest/gtest.h>

TEST(KeychainSecretStore, AReasonThatNamesTheBusIsSaidInPlainWords)
{
    struct Case {
        QString reason;
        QString plain;
    };
    // Nothing is said of a window, which may never have shown.
    const QString noKeyring = QStringLiteral("there is no keyring to keep it in, and none was made");
    const Case cases[] = {
        // The new-keyring window cancelled: the default keyring was never made.
        { QStringLiteral("Object does not exist at path \u201C/org/freedesktop/secrets/collection/login\u201D"), noKeyring },
        { QStringLiteral("Object does not exist at path /org/freedesktop/secrets/aliases/default/collection/x"), noKeyring },
        { QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod: No such interface"), QStringLiteral("the keyring service refused it") },
        { QStringLiteral("Unknown object /org/freedesktop/secrets/session/s3"), QStringLiteral("the keyring service refused it") },
        // Words a user can read stay as they are.
        { QStringLiteral("Access to the keyring was denied"), QStringLiteral("Access to the keyring was denied") },
        { QStringLiteral("the keyring did not answer within 10 s"), QStringLiteral("the keyring did not answer within 10 s") },
    };
    for (const Case& c : cases) {
        const QString plain = KeychainSecretStore::plainReason(c.reason);
        EXPECT_EQ(plain, c.plain) << c.reason.toStdString();
        EXPECT_FALSE(plain.contains(QLatin1String("/org/"))) << plain.toStdString();
        // The notice that tells it ends as a sentence, once.
        const QString notice = VeskelAccount::withReason(VeskelAccount::saveRefusedPrefix, plain);
        EXPECT_TRUE(notice.endsWith(QLatin1Char('.')) && !notice.endsWith(QLatin1String(".."))) << notice.toStdString();
    }
    EXPECT_EQ(VeskelAccount::withReason(QStringLiteral("Kept: "), QStringLiteral("it said no.")), QStringLiteral("Kept: it said no."));
}
