#include "Platform/Wayland/GnomeKeybindingRegistrar.h"

#include "Platform/KeyboardLayout.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcGnomeKeys, "HotkeyRegistrar")

namespace {
const QString kSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString kEntrySchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");
const QString kListKey = QStringLiteral("custom-keybindings");
const QString kEntryFolder = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/");
constexpr int kToolTimeoutMs = 10000;

// Runs gsettings with args; its standard output, or none when it failed.
std::optional<QString> gsettings(const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral("gsettings"), args);
    if (!tool.waitForFinished(kToolTimeoutMs) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        if (tool.state() != QProcess::NotRunning) {
            tool.kill();
            tool.waitForFinished();
        }
        return std::nullopt;
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// A text as a GVariant string literal, which is how gsettings reads a value.
QString variantString(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// An argument as the shell quotes it, since GNOME splits a keybinding's command by shell rules.
QString shellQuoted(const QString& arg)
{
    QString quoted = arg;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString entrySchemaAt(const QString& name)
{
    return kEntrySchema + QLatin1Char(':') + GnomeKeybindingRegistrar::entryPath(name);
}

const char* const kNames[] = { HotkeyName::voice, HotkeyName::voicePaste, HotkeyName::history };
} // namespace

class GnomeKeybindingRegistrar::Registration final : public HotkeyRegistration {
public:
    Registration(GnomeKeybindingRegistrar& owner, QString name)
        : m_owner(owner)
        , m_name(std::move(name))
    {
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

GnomeKeybindingRegistrar::GnomeKeybindingRegistrar(HotkeyRegistrar& fallback, QStringList command)
    : m_fallback(fallback)
    , m_command(std::move(command))
{
    // The consent given in an earlier run shows as the program's entries in the list.
    m_consent = entryList().contains(entryPath(QLatin1String(HotkeyName::voice)));
}

GnomeKeybindingRegistrar::~GnomeKeybindingRegistrar() = default;

bool GnomeKeybindingRegistrar::available()
{
    const std::optional<QString> schemas = gsettings({ QStringLiteral("list-schemas") });
    return schemas && schemas->split(QLatin1Char('\n')).contains(kSchema);
}

QString GnomeKeybindingRegistrar::entryPath(const QString& name)
{
    return kEntryFolder + QStringLiteral("brinvo-") + name + QLatin1Char('/');
}

QString GnomeKeybindingRegistrar::entryTitle(const QString& name)
{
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
    QStringList paths = entryList();
    for (const char* name : kNames) {
        paths.removeAll(entryPath(QLatin1String(name)));
        gsettings({ QStringLiteral("reset-recursively"), entrySchemaAt(QLatin1String(name)) });
    }
    if (!writeEntryList(paths))
        qCWarning(lcGnomeKeys) << "GNOME's settings did not let the shortcuts go";
}

QStringList GnomeKeybindingRegistrar::entryList() const
{
    const std::optional<QString> list = gsettings({ QStringLiteral("get"), kSchema, kListKey });
    QStringList paths;
    if (!list)
        return paths;
    static const QRegularExpression item(QStringLiteral("'([^'\\\\]*)'"));
    for (auto it = item.globalMatch(*list); it.hasNext();)
        paths << it.next().captured(1);
    return paths;
}

bool GnomeKeybindingRegistrar::writeEntryList(const QStringList& paths) const
{
    QStringList items;
    for (const QString& path : paths)
        items << variantString(path);
    const QString value = items.isEmpty() ? QStringLiteral("@as []") : QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    return gsettings({ QStringLiteral("set"), kSchema, kListKey, value }).has_value();
}

bool GnomeKeybindingRegistrar::writeEntry(const QString& name, const QString& accel) const
{
    QStringList command;
    for (const QString& arg : m_command)
        command << shellQuoted(arg);
    command << name;
    const QString schema = entrySchemaAt(name);
    const bool written = gsettings({ QStringLiteral("set"), schema, QStringLiteral("name"), variantString(entryTitle(name)) })
        && gsettings({ QStringLiteral("set"), schema, QStringLiteral("command"), variantString(command.join(QLatin1Char(' '))) })
        && gsettings({ QStringLiteral("set"), schema, QStringLiteral("binding"), variantString(accel) });
    if (!written)
        return false;
    QStringList paths = entryList();
    if (paths.contains(entryPath(name)))
        return true;
    paths << entryPath(name);
    return writeEntryList(paths);
}
