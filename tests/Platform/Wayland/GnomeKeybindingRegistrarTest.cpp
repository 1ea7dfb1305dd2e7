#include "Platform/Wayland/GnomeKeybindingRegistrar.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace {
const QString kSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString kForeign = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");

// GNOME's settings kept in a key file under a private folder, where the registrar's backend and
// the gsettings tool (without a session bus) both read and write them.
class GnomeSettingsFolder {
public:
    GnomeSettingsFolder()
        : m_backend(qgetenv("GSETTINGS_BACKEND"))
        , m_config(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    }
    ~GnomeSettingsFolder()
    {
        qputenv("GSETTINGS_BACKEND", m_backend);
        qputenv("XDG_CONFIG_HOME", m_config);
        for (GSettingsBackend* backend : m_opened)
            g_object_unref(backend);
    }
    // Which file holds the settings: a write replaces it.
    quint64 fileIdentity() const
    {
        struct stat info {};
        return ::stat(keyFile().constData(), &info) == 0 ? quint64(info.st_ino) : 0;
    }
    // The folder's settings as the registrar reads them, from what the file holds now.
    GSettingsBackend* backend()
    {
        m_opened.push_back(g_keyfile_settings_backend_new(keyFile().constData(), "/", nullptr));
        return m_opened.back();
    }
    static QString get(const QString& schema, const QString& key)
    {
        return TestWait::output(QStringLiteral("gsettings"), { QStringLiteral("get"), schema, key }).trimmed();
    }
    static void set(const QString& schema, const QString& key, const QString& value)
    {
        TestWait::output(QStringLiteral("gsettings"), { QStringLiteral("set"), schema, key, value });
    }
    static QString entry(const QString& name, const QString& key)
    {
        return get(QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:")
                + GnomeKeybindingRegistrar::entryPath(name),
            key);
    }

private:
    QByteArray keyFile() const { return (m_dir.path() + QStringLiteral("/glib-2.0/settings/keyfile")).toUtf8(); }
    QTemporaryDir m_dir;
    QByteArray m_backend;
    QByteArray m_config;
    std::vector<GSettingsBackend*> m_opened;
};

constexpr quint32 kSpace = 49;
constexpr quint32 kV = 9;
} // namespace

// Without the user's yes the shortcuts stay X11 grabs and GNOME's settings are not touched; with
// it each shortcut is a custom keybinding GNOME lists as "Brinvo: ...", whose command names it,
// kept in step with new keys, told to the running copy by name; taken back, the entries go and
// the user's own keybinding stays.
TEST(GnomeKeybindingRegistrar, HoldsTheShortcutsAsNamedCustomKeybindingsOnlyWithConsentAndLetsThemGo)
{
    GnomeSettingsFolder settings;
    ASSERT_TRUE(GnomeKeybindingRegistrar::available()) << "GNOME's media-keys settings schema is not installed";
    FakeKeyboardLayout layout;
    layout.keysyms = { { kSpace, QStringLiteral("space") }, { kV, QStringLiteral("v") } };
    FakeHotkeyRegistrar x11;
    GnomeSettingsFolder::set(kSchema, QStringLiteral("custom-keybindings"), "['" + kForeign + "']");
    const QStringList command = { QStringLiteral("/opt/My Apps/brinvo's"), QStringLiteral("--shortcut") };

    GnomeKeybindingRegistrar registrar(x11, command, settings.backend());
    ASSERT_TRUE(registrar.consentOffer());
    EXPECT_FALSE(registrar.hasConsent());
    HotkeyModifiers ctrlAlt;
    ctrlAlt.control = ctrlAlt.option = true;
    auto fallback = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(x11.isLive(kSpace, ctrlAlt));
    EXPECT_EQ(GnomeSettingsFolder::get(kSchema, QStringLiteral("custom-keybindings")), "['" + kForeign + "']");
    fallback.reset();

    registrar.setConsent(true);
    EXPECT_EQ(registrar.scope(), HotkeyScope::everywhere);
    int voicePresses = 0, historyPresses = 0;
    auto voice = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt);
    HotkeyModifiers superShift;
    superShift.command = superShift.shift = true;
    auto history = registrar.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, superShift);
    ASSERT_TRUE(voice && history);
    voice->setKeyDownHandler([&] { ++voicePresses; });
    history->setKeyDownHandler([&] { ++historyPresses; });
    EXPECT_TRUE(x11.live().empty()) << "an X11 grab beside GNOME's";
    EXPECT_EQ(GnomeSettingsFolder::get(kSchema, QStringLiteral("custom-keybindings")),
        "['" + kForeign + "', '" + GnomeKeybindingRegistrar::entryPath("voice") + "', '"
            + GnomeKeybindingRegistrar::entryPath("history") + "']");
    EXPECT_EQ(GnomeSettingsFolder::entry("voice", "name"), "'Brinvo: Voice Transcription'");
    EXPECT_EQ(GnomeSettingsFolder::entry("voice", "binding"), "'<Alt><Control>space'");
    EXPECT_EQ(GnomeSettingsFolder::entry("history", "binding"), "'<Super><Shift>v'");
    // Each argument quoted as GLib launches the command: the path keeps its space and quote.
    EXPECT_EQ(GnomeSettingsFolder::entry("voice", "command").toStdString(),
        R"("\"/opt/My Apps/brinvo's\" \"--shortcut\" \"voice\"")");

    EXPECT_TRUE(registrar.deliverPress(QStringLiteral("voice")));
    EXPECT_TRUE(registrar.deliverPress(QStringLiteral("history")));
    EXPECT_FALSE(registrar.deliverPress(QStringLiteral("stop-and-paste")));
    EXPECT_EQ(voicePresses, 1);
    EXPECT_EQ(historyPresses, 1);

    // New keys chosen in Preferences rewrite the same entry.
    voice.reset();
    HotkeyModifiers ctrlShift;
    ctrlShift.control = ctrlShift.shift = true;
    voice = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kV }, ctrlShift);
    ASSERT_TRUE(voice);
    EXPECT_EQ(GnomeSettingsFolder::entry("voice", "binding"), "'<Control><Shift>v'");
    EXPECT_EQ(GnomeSettingsFolder::get(kSchema, QStringLiteral("custom-keybindings")).count("brinvo-voice"), 1);

    // A later run finds the yes in GNOME's list and leaves the entries as they are: GNOME lets
    // the keys go for a moment at each change.
    {
        const quint64 before = settings.fileIdentity();
        GnomeKeybindingRegistrar later(x11, command, settings.backend());
        EXPECT_TRUE(later.hasConsent());
        EXPECT_TRUE(later.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, superShift));
        EXPECT_EQ(settings.fileIdentity(), before) << "the settings were written again";
    }

    voice.reset();
    history.reset();
    EXPECT_FALSE(registrar.deliverPress(QStringLiteral("voice"))) << "a withdrawn registration still fires";
    registrar.setConsent(false);
    EXPECT_EQ(GnomeSettingsFolder::get(kSchema, QStringLiteral("custom-keybindings")), "['" + kForeign + "']");
    EXPECT_EQ(GnomeSettingsFolder::entry("voice", "binding"), "''");
    EXPECT_FALSE(GnomeKeybindingRegistrar(x11, command, settings.backend()).hasConsent());
    EXPECT_EQ(registrar.scope(), x11.scope());
}

namespace {
// The command GNOME stores for the voice shortcut, as GLib reads it back.
QString storedCommand(GnomeSettingsFolder& settings)
{
    GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
        "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", TRUE);
    GSettings* entry = g_settings_new_full(schema, settings.backend(), GnomeKeybindingRegistrar::entryPath("voice").toUtf8().constData());
    gchar* command = g_settings_get_string(entry, "command");
    const QString text = QString::fromUtf8(command);
    g_free(command);
    g_object_unref(entry);
    g_settings_schema_unref(schema);
    return text;
}

// A program at dir/name that appends its own path and arguments, one a line, to log.
void plantProgram(const QString& dir, const QString& name, const QString& log)
{
    ASSERT_TRUE(QDir().mkpath(dir)) << dir.toStdString();
    QFile file(dir + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" + log.toUtf8() + "'\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

// GNOME launches a keybinding's command as GLib does (%-codes expanded, then split by shell
// rules): whatever the program's folder is called, the program at exactly that path starts with
// "--shortcut voice" and nothing else runs. A folder whose name GLib cannot carry writes no entry.
TEST(GnomeKeybindingRegistrar, TheStoredCommandStartsTheProgramAtItsPathWhateverTheFolderIsCalled)
{
    const QString folders[] = { QStringLiteral("a b"), QStringLiteral("it's"), QStringLiteral("x;touch hit"),
        QStringLiteral("$(touch hit)"), QStringLiteral("`touch hit`"), QStringLiteral("a\"b\\c"), QStringLiteral("a%fb"),
        QStringLiteral("a%20b"), QStringLiteral("a%%b"), QStringLiteral("a%ub%i") };
    // Where a misread command would lead instead: the folders with their %-codes expanded.
    const QString decoys[] = { QStringLiteral("ab"), QStringLiteral("a0b"), QStringLiteral("a%b"), QStringLiteral("a"),
        QStringLiteral("x") };
    FakeKeyboardLayout layout;
    layout.keysyms = { { kSpace, QStringLiteral("space") } };
    HotkeyModifiers ctrlAlt;
    ctrlAlt.control = ctrlAlt.option = true;
    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        GnomeSettingsFolder settings;
        QTemporaryDir root;
        const QString log = root.path() + QStringLiteral("/log");
        for (const QString& decoy : decoys)
            ASSERT_NO_FATAL_FAILURE(plantProgram(root.path() + QLatin1Char('/') + decoy, QStringLiteral("brinvo"), log));
        const QString program = root.path() + QLatin1Char('/') + folder + QStringLiteral("/brinvo");
        ASSERT_NO_FATAL_FAILURE(plantProgram(root.path() + QLatin1Char('/') + folder, QStringLiteral("brinvo"), log));

        FakeHotkeyRegistrar x11;
        GnomeKeybindingRegistrar registrar(x11, { program, QStringLiteral("--shortcut") }, settings.backend());
        registrar.setConsent(true);
        ASSERT_TRUE(registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt));
        const QByteArray command = storedCommand(settings).toUtf8();

        GError* error = nullptr;
        GAppInfo* info = g_app_info_create_from_commandline(command.constData(), nullptr, G_APP_INFO_CREATE_NONE, &error);
        ASSERT_TRUE(info) << (error ? error->message : "") << " for " << command.constData();
        const gboolean launched = g_app_info_launch(info, nullptr, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "") << " for " << command.constData();

        const auto ran = [&] {
            QFile record(log);
            return record.open(QIODevice::ReadOnly) ? QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                                    : QStringList();
        };
        ASSERT_TRUE(TestWait::until([&] { return ran().size() >= 3; }, 30000)) << "nothing ran for " << command.constData();
        EXPECT_EQ(ran().join(QLatin1Char('|')).toStdString(), (program + QStringLiteral("|--shortcut|voice")).toStdString())
            << "for " << command.constData();
        EXPECT_FALSE(QFile::exists(QDir::currentPath() + QStringLiteral("/hit")));
    }

    GnomeSettingsFolder settings;
    FakeHotkeyRegistrar x11;
    GnomeKeybindingRegistrar registrar(x11, { QStringLiteral("/opt/a\nb/brinvo"), QStringLiteral("--shortcut") }, settings.backend());
    registrar.setConsent(true);
    EXPECT_FALSE(registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt));
    EXPECT_EQ(storedCommand(settings).toStdString(), "");
}
