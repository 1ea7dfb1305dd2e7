#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "Foundation/PluginModule.h"
#include "Platform/FreeDesktop/LoginItem.h"
#include "Services/VoiceTranscription/AudioFiles/M4AEncoder.h"
#include "TestWait.h"
#include "Utilities/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSvgRenderer>
#include <QTemporaryDir>

// `cmake --install` of this build into a temporary prefix, and the installed program run from there.

namespace {

struct Ran {
    int exitCode = -1;
    QString output;
};

Ran runMerged(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return { -1, QStringLiteral("did not finish") };
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll()) };
}

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

Ran installInto(const QString& prefix)
{
    return runMerged(QStringLiteral("cmake"),
        { QStringLiteral("--install"), QStringLiteral(BRINVO_BINARY_DIR), QStringLiteral("--prefix"), prefix });
}

// The installed program's environment: no module folder named, so it finds its own.
QProcessEnvironment installedEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRINVO_MODULE_DIR"));
    return env;
}

// Starts the installed program, its output merged.
bool startInstalled(QProcess& installed, const QString& program)
{
    installed.setProcessChannelMode(QProcess::MergedChannels);
    installed.setProcessEnvironment(installedEnvironment());
    installed.start(program, {});
    return installed.waitForStarted();
}

} // namespace

TEST(InstallDesktop, TheInstalledProgramFindsItsModulesAndHasAValidMenuEntryAndIcon)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const Ran install = installInto(prefix.path());
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();

    const QString appId = QStringLiteral(BRINVO_APP_ID);
    const QString program = prefix.filePath(QStringLiteral("bin/brinvo"));
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << install.output.toStdString();

    // The modules, where the installed program looks for them, load from there.
    const QString programFolder = QFileInfo(program).absolutePath();
    for (const char* name : { "brinvo_markdown_engine.so", "brinvo_m4a_encoder.so" }) {
        const QString path = PluginModule::pathFrom(programFolder, QString::fromLatin1(name));
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString() << "\n" << install.output.toStdString();
        EXPECT_TRUE(QFileInfo(path).absoluteFilePath().startsWith(prefix.path() + QLatin1Char('/'))) << path.toStdString();
    }
    PluginModule encoder(PluginModule::pathFrom(programFolder, QStringLiteral("brinvo_m4a_encoder.so")), M4AEncoder_iid,
        QStringLiteral("test"));
    EXPECT_NE(encoder.interface(), nullptr) << encoder.errorString().toStdString();

    // The menu entry is valid and starts the installed program; its icon is in the hicolor theme.
    const QString entry = prefix.filePath(QStringLiteral("share/applications/") + appId + QStringLiteral(".desktop"));
    ASSERT_TRUE(QFile::exists(entry)) << install.output.toStdString();
    const Ran validate = runMerged(QStringLiteral("desktop-file-validate"), { entry });
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    EXPECT_TRUE(validate.output.trimmed().isEmpty()) << validate.output.toStdString();
    const QString text = readAll(entry);
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + program + QStringLiteral("\"\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=") + appId + QLatin1Char('\n'))) << text.toStdString();
    QSvgRenderer icon(prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/") + appId + QStringLiteral(".svg")));
    EXPECT_TRUE(icon.isValid());

    // Run from the prefix, with no module folder named: it starts, and a second start reaches it.
    QProcess installed;
    ASSERT_TRUE(startInstalled(installed, program));
    ASSERT_TRUE(TestWait::until([] {
        return QFile::exists(DesktopProbe::programDataFolder() + QStringLiteral("/brinvo.socket"));
    }, 30000)) << QString::fromUtf8(installed.readAll()).toStdString();
    const Ran second = runMerged(program, {}, installedEnvironment());
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.output.contains(QStringLiteral("Its Preferences window is open."))) << second.output.toStdString();
    installed.terminate();
    EXPECT_TRUE(installed.waitForFinished(15000));
}

// The build tree's program wrote the launch-at-login entry; after an install into a folder whose
// name holds a space and a "%", the installed program's first start takes the entry over: it
// starts the installed program, its Exec quoted as desktop entries require.
TEST(InstallDesktop, TheInstalledProgramTakesOverTheLoginEntryOfTheBuildTree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("my apps 100%"));
    const Ran install = installInto(prefix);
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    const QString program = prefix + QStringLiteral("/bin/brinvo");
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << install.output.toStdString();

    const QString autostart = AppPaths::configHome() + QStringLiteral("/autostart");
    const QString appId = QStringLiteral(BRINVO_APP_ID);
    LoginItem(autostart, qEnvironmentVariable("BRINVO_PROGRAM"), appId).registerItem();
    const LoginItem installedItem(autostart, program, appId);
    ASSERT_FALSE(installedItem.namesThisProgram());

    QProcess installed;
    ASSERT_TRUE(startInstalled(installed, program));
    EXPECT_TRUE(TestWait::until([&] { return installedItem.namesThisProgram(); }, 30000))
        << readAll(installedItem.filePath()).toStdString() << QString::fromUtf8(installed.readAll()).toStdString();
    const QString entry = readAll(installedItem.filePath());
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=") + LoginItem::execValue(program) + QLatin1Char('\n'))) << entry.toStdString();
    const Ran validate = runMerged(QStringLiteral("desktop-file-validate"), { installedItem.filePath() });
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    installed.terminate();
    EXPECT_TRUE(installed.waitForFinished(15000));
}
