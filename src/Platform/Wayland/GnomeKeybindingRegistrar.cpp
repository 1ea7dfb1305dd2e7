/*
 * Lets GNOME's settings daemon hold named shortcuts as custom keybindings, and hands everything
 * else to a fallback registrar, as it does while the user has not consented. With consent, each
 * named registration writes a relocatable entry (title, a launch command ending in the shortcut's
 * name, and the accelerator) and adds its path to the media-keys list. A live Registration for
 * each name receives the press that deliverPress routes to it. Consent is read at construction
 * from whether the voice entry is already listed; revoking it resets every known entry and removes
 * their paths.
 */
#include "Platform/Wayland/GnomeKeybindingRegistrar.h"

#include "Platform/KeyboardLayout.h"

#include <QLoggingCategory>

#include <gio/gio.h>

#include <optional>
#include <vector>

Q_LOGGING_CATEGORY(lcGnomeKeys, "HotkeyRegistrar")

namespace {
const char* const kSchema = "org.gnome.settings-daemon.plugins.media-keys";
const char* const kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
const char* const kListKey = "custom-keybindings";
const QString kEntryFolder = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/");

// The installed schema of that id; null when it is not installed. Owned by the caller.
GSettingsSchema* lookupSchema(const char* id)
{
    // The recursive lookup also searches the parents of the default source; with no default
    // source, the result is null.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

// An argument as GLib launches a keybinding's command: it expands %-codes over the whole line
// before splitting it by shell rules. So the argument goes in double quotes with the four
// characters special there escaped and every % doubled, as in a desktop entry's Exec. None for an
// argument with a control character, which no launcher passes through intact.
std::optional<QString> launchQuoted(const QString& arg)
{
    QString quoted = QStringLiteral("\"");
    // For example, 50%$x becomes "50%%\$x": the percent is doubled and the dollar sign is
    // backslash-escaped. Any character below 0x20, or DEL, ends the whole conversion with none.
    for (const QChar c : arg) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// These are the names whose entries setConsent(false) resets and unlists.
const char* const kNames[] = { HotkeyName::voice, HotkeyName::voicePaste, HotkeyName::history };
} // namespace

class GnomeKeybindingRegistrar::Registration final : public HotkeyRegistration {
public:
    Registration(GnomeKeybindingRegistrar& owner, QString name)
        : m_owner(owner)
        , m_name(std::move(name))
    {
        // A later registration of the same name takes over the slot; the destructor below leaves
        // such a successor in place.
        m_owner.m_live[m_name] = this;
    }
    ~Registration() override
    {
        // The entry stays: GNOME keeps the keys for the program between runs.
        auto it = m_owner.m_live.find(m_name);
        if (it != m_owner.m_live.end() && it->second == this)
            m_owner.m_live.erase(it);
    }
    void press() { fireKeyDown(); }

private:
    GnomeKeybindingRegistrar& m_owner;
    QString m_name;
};

GnomeKeybindingRegistrar::GnomeKeybindingRegistrar(HotkeyRegistrar& fallback, QStringList command, GSettingsBackend* settings)
    : m_fallback(fallback)
    , m_command(std::move(command))
    , m_backend(settings ? static_cast<GSettingsBackend*>(g_object_ref(settings)) : nullptr)
{
    // m_list exists only when both schemas are installed. It must be set before entryList below,
    // which returns an empty list without it.
    if (GSettingsSchema* schema = available() ? lookupSchema(kSchema) : nullptr) {
        m_list = g_settings_new_full(schema, m_backend, nullptr);
        g_settings_schema_unref(schema);
    }
    // The consent given in an earlier run shows as the program's entries in the list.
    m_consent = entryList().contains(entryPath(QLatin1String(HotkeyName::voice)));
}

GnomeKeybindingRegistrar::~GnomeKeybindingRegistrar()
{
    // Writes still on their way to the settings service would be lost with the process.
    g_settings_sync();
    if (m_list)
        g_object_unref(m_list);
    if (m_backend)
        g_object_unref(m_backend);
}

bool GnomeKeybindingRegistrar::available()
{
    GSettingsSchema* list = lookupSchema(kSchema);
    GSettingsSchema* entry = lookupSchema(kEntrySchema);
    // Both are needed: the list schema for the paths, and the entry schema for each relocatable
    // entry.
    const bool both = list && entry;
    if (list)
        g_settings_schema_unref(list);
    if (entry)
        g_settings_schema_unref(entry);
    return both;
}

QString GnomeKeybindingRegistrar::entryPath(const QString& name)
{
    return kEntryFolder + QStringLiteral("brinvo-") + name + QLatin1Char('/');
}

QString GnomeKeybindingRegistrar::entryTitle(const QString& name)
{
    // Any name other than the first two gets the history title.
    if (name == QLatin1String(HotkeyName::voice))
        return QStringLiteral("Brinvo: Voice Transcription");
    if (name == QLatin1String(HotkeyName::voicePaste))
        return QStringLiteral("Brinvo: Stop & Paste");
    return QStringLiteral("Brinvo: Transcript History");
}

QString GnomeKeybindingRegistrar::accelerator(HotkeyKey key, HotkeyModifiers modifiers)
{
    const std::optional<QString> keysym = KeyboardLayout::shared().keysymName(key.carbonKeyCode);
    if (!keysym || keysym->isEmpty())
        return QString();
    QString accel;
    // Command maps to Super and option to Alt, and the modifiers appear in a fixed order; for
    // example, command and shift with keysym v give <Super><Shift>v.
    if (modifiers.command)
        accel += QLatin1String("<Super>");
    if (modifiers.option)
        accel += QLatin1String("<Alt>");
    if (modifiers.control)
        accel += QLatin1String("<Control>");
    if (modifiers.shift)
        accel += QLatin1String("<Shift>");
    return accel + *keysym;
}

std::optional<HotkeyKey> GnomeKeybindingRegistrar::key(quint32 carbonKeyCode) const
{
    return m_fallback.key(carbonKeyCode);
}

HotkeyRegistrationPtr GnomeKeybindingRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    // A shortcut without a lasting name cannot be told apart by its command.
    return m_fallback.registerHotkey(key, modifiers);
}

HotkeyRegistrationPtr GnomeKeybindingRegistrar::registerNamedHotkey(
    const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
{
    if (!m_consent || !HotkeyName::isKnown(name))
        return m_fallback.registerNamedHotkey(name, key, modifiers);
    const QString accel = accelerator(key, modifiers);
    // Once consent is given, the failures below return null instead of going to the fallback.
    if (accel.isEmpty()) {
        qCWarning(lcGnomeKeys) << "no GNOME name for the key of the shortcut" << name;
        return nullptr;
    }
    if (!writeEntry(name, accel)) {
        qCWarning(lcGnomeKeys) << "GNOME's settings did not take the shortcut" << name;
        return nullptr;
    }
    return std::make_unique<Registration>(*this, name);
}

bool GnomeKeybindingRegistrar::hasDisplay() const
{
    return m_consent || m_fallback.hasDisplay();
}

HotkeyScope GnomeKeybindingRegistrar::scope() const
{
    return m_consent ? HotkeyScope::everywhere : m_fallback.scope();
}

QString GnomeKeybindingRegistrar::mechanismDescription() const
{
    if (m_consent)
        return QStringLiteral("Held by GNOME as custom shortcuts named \u201cBrinvo: \u2026\u201d (Settings \u2192 Keyboard "
                              "\u2192 Custom Shortcuts): they work in every window.");
    return QStringLiteral("Work only while an X11 window is in front. GNOME can hold them for every window once you "
                          "let Brinvo add them to its custom shortcuts.");
}

std::optional<HotkeyConsentOffer> GnomeKeybindingRegistrar::consentOffer() const
{
    return HotkeyConsentOffer {
        QStringLiteral("Brinvo's shortcuts work in every window once GNOME holds them. Brinvo adds them to Settings "
                       "\u2192 Keyboard \u2192 Custom Shortcuts as \u201cBrinvo: \u2026\u201d and keeps them in step "
                       "with what you choose here. You can remove them here at any time."),
        QStringLiteral("Add to GNOME's Shortcuts"),
        QStringLiteral("Remove from GNOME's Shortcuts"),
    };
}

bool GnomeKeybindingRegistrar::deliverPress(const QString& name)
{
    // The name is the one writeEntry appended as the command's last argument. Without a live
    // registration for it, the press is refused.
    auto it = m_live.find(name);
    if (it == m_live.end())
        return false;
    it->second->press();
    return true;
}

void GnomeKeybindingRegistrar::setConsent(bool given)
{
    if (given == m_consent)
        return;
    m_consent = given;
    if (given) {
        qCInfo(lcGnomeKeys) << "the user let GNOME hold the shortcuts";
        return; // the entries are written as the shortcuts register
    }
    qCInfo(lcGnomeKeys) << "the user took the shortcuts back from GNOME";
    // Revoking clears all known names, not just those registered in this run, since entries from
    // earlier runs stay in GNOME's settings.
    QStringList paths = entryList();
    for (const char* name : kNames) {
        paths.removeAll(entryPath(QLatin1String(name)));
        GSettings* entry = entrySettings(QLatin1String(name));
        if (!entry)
            continue;
        GSettingsSchema* schema = nullptr;
        // The schema comes back with a reference, which is released after its keys are listed.
        // Every key is reset inside one delayed batch, so GNOME sees a single change per entry.
        g_object_get(entry, "settings-schema", &schema, nullptr);
        gchar** keys = schema ? g_settings_schema_list_keys(schema) : nullptr;
        g_settings_delay(entry);
        for (gchar** key = keys; key && *key; ++key)
            g_settings_reset(entry, *key);
        g_settings_apply(entry);
        g_strfreev(keys);
        if (schema)
            g_settings_schema_unref(schema);
        g_object_unref(entry);
    }
    // The list is written after the entries are reset; it drops the known paths and keeps every
    // other entry.
    if (!writeEntryList(paths))
        qCWarning(lcGnomeKeys) << "GNOME's settings did not let the shortcuts go";
}

QStringList GnomeKeybindingRegistrar::entryList() const
{
    QStringList paths;
    if (!m_list)
        return paths;
    gchar** list = g_settings_get_strv(m_list, kListKey);
    // get_strv returns a null-terminated copy, which is freed after conversion.
    for (gchar** path = list; *path; ++path)
        paths << QString::fromUtf8(*path);
    g_strfreev(list);
    return paths;
}

bool GnomeKeybindingRegistrar::writeEntryList(const QStringList& paths) const
{
    if (!m_list)
        return false;
    // The QByteArrays stay alive in items so the pointers in list remain valid until set_strv
    // reads them; the trailing null ends the strv.
    std::vector<QByteArray> items;
    for (const QString& path : paths)
        items.push_back(path.toUtf8());
    std::vector<const gchar*> list;
    for (const QByteArray& item : items)
        list.push_back(item.constData());
    list.push_back(nullptr);
    // False when the key could not be written.
    return g_settings_set_strv(m_list, kListKey, list.data());
}

GSettings* GnomeKeybindingRegistrar::entrySettings(const QString& name) const
{
    GSettingsSchema* schema = lookupSchema(kEntrySchema);
    if (!schema)
        return nullptr;
    // The relocatable entry schema is placed at this name's path; the caller owns the returned
    // object.
    GSettings* entry = g_settings_new_full(schema, m_backend, entryPath(name).toUtf8().constData());
    g_settings_schema_unref(schema);
    return entry;
}

bool GnomeKeybindingRegistrar::writeEntry(const QString& name, const QString& accel) const
{
    QStringList command;
    // The name is appended as the last argument. Any argument with a control character stops the
    // write before the settings are touched.
    for (const QString& arg : m_command + QStringList { name }) {
        const std::optional<QString> quoted = launchQuoted(arg);
        if (!quoted) {
            qCWarning(lcGnomeKeys) << "cannot write a command GNOME would run for" << arg;
            return false;
        }
        command << *quoted;
    }
    GSettings* entry = entrySettings(name);
    if (!entry)
        return false;
    // One change, of what differs only: GNOME takes its keys back and grabs them again at each
    // change of an entry, and never sees one half written.
    const std::pair<const char*, QString> values[] = {
        { "name", entryTitle(name) }, { "command", command.join(QLatin1Char(' ')) }, { "binding", accel } };
    // In delayed mode the set calls collect until apply. After the first failing set, later keys
    // are skipped and revert discards them all.
    g_settings_delay(entry);
    bool written = true;
    for (const auto& [key, value] : values) {
        gchar* now = g_settings_get_string(entry, key);
        const bool same = QString::fromUtf8(now) == value;
        g_free(now);
        if (!same)
            written = written && g_settings_set_string(entry, key, value.toUtf8().constData());
    }
    if (written)
        g_settings_apply(entry);
    else
        g_settings_revert(entry);
    g_object_unref(entry);
    if (!written)
        return false;
    // The path joins the list only after the entry's keys are applied, and only once; an entry
    // already listed needs no list write.
    QStringList paths = entryList();
    if (paths.contains(entryPath(name)))
        return true;
    paths << entryPath(name);
    return writeEntryList(paths);
}
