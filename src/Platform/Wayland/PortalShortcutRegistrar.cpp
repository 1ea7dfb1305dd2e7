#include "Platform/Wayland/PortalShortcutRegistrar.h"

#include "Platform/KeyboardLayout.h"
#include "Platform/Wayland/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPortalShortcuts, "HotkeyRegistrar")

namespace {
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;
} // namespace

Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(PortalShortcutList)

namespace {
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

QString description(const QString& name)
{
    if (name == QLatin1String(HotkeyName::voice))
        return QStringLiteral("Start or stop a recording");
    if (name == QLatin1String(HotkeyName::voicePaste))
        return QStringLiteral("Stop a voice note and paste it");
    if (name == QLatin1String(HotkeyName::history))
        return QStringLiteral("Show the transcript history");
    return name;
}
} // namespace

class PortalShortcutRegistrar::Registration final : public HotkeyRegistration {
public:
    Registration(PortalShortcutRegistrar& owner, QString id, QString trigger)
        : id(std::move(id))
        , trigger(std::move(trigger))
        , m_owner(owner)
    {
        m_owner.m_live.push_back(this);
        m_owner.scheduleBind();
    }
    ~Registration() override
    {
        std::erase(m_owner.m_live, this);
        m_owner.scheduleBind();
    }
    void press() { fireKeyDown(); }

    const QString id;
    const QString trigger;

private:
    PortalShortcutRegistrar& m_owner;
};

PortalShortcutRegistrar::PortalShortcutRegistrar(HotkeyRegistrar& keys, QString appId, QDBusConnection bus)
    : m_keys(keys)
    , m_appId(std::move(appId))
    , m_bus(std::move(bus))
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
}

PortalShortcutRegistrar::~PortalShortcutRegistrar() = default;

bool PortalShortcutRegistrar::open(int timeoutMs)
{
    if (PortalRequest::version(m_bus, kInterface) == 0)
        return false;
    // Newer frontends name the program by what it registered; older ones have no registry.
    QDBusMessage reg = QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service),
        QString::fromLatin1(PortalRequest::path), QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    reg << m_appId << QVariantMap {};
    const QDBusMessage registered = m_bus.call(reg, QDBus::Block, timeoutMs);
    if (registered.type() == QDBusMessage::ErrorMessage)
        qCInfo(lcPortalShortcuts).noquote() << "the portal has no host registry:" << registered.errorName();

    QEventLoop loop;
    bool answered = false;
    PortalRequest::call(m_bus, kInterface, QStringLiteral("CreateSession"), {},
        { { QStringLiteral("session_handle_token"), PortalRequest::newToken() } },
        [this, &loop, &answered](uint code, const QVariantMap& results) {
            answered = true;
            if (code == 0)
                m_session = results.value(QStringLiteral("session_handle")).toString();
            else
                qCInfo(lcPortalShortcuts) << "the global shortcuts portal gave no session, code" << code;
            loop.quit();
        });
    if (!answered) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (m_session.isEmpty())
        return false;
    for (const char* signal : { "Activated", "Deactivated" }) {
        const char* slot = qstrcmp(signal, "Activated") == 0 ? SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap))
                                                             : SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap));
        m_bus.connect(QString::fromLatin1(PortalRequest::service), QString::fromLatin1(PortalRequest::path), kInterface,
            QLatin1String(signal), this, slot);
    }
    return true;
}

QString PortalShortcutRegistrar::trigger(HotkeyKey key, HotkeyModifiers modifiers)
{
    const std::optional<QString> keysym = KeyboardLayout::shared().keysymName(key.carbonKeyCode);
    if (!keysym || keysym->isEmpty())
        return QString();
    QStringList parts;
    if (modifiers.control)
        parts << QStringLiteral("CTRL");
    if (modifiers.option)
        parts << QStringLiteral("ALT");
    if (modifiers.shift)
        parts << QStringLiteral("SHIFT");
    if (modifiers.command)
        parts << QStringLiteral("LOGO");
    parts << *keysym;
    return parts.join(QLatin1Char('+'));
}

std::optional<HotkeyKey> PortalShortcutRegistrar::key(quint32 carbonKeyCode) const
{
    return m_keys.key(carbonKeyCode);
}

HotkeyRegistrationPtr PortalShortcutRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    const QString combination = trigger(key, modifiers);
    return registerNamedHotkey(combination, key, modifiers);
}

HotkeyRegistrationPtr PortalShortcutRegistrar::registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
{
    const QString preferred = trigger(key, modifiers);
    if (m_session.isEmpty() || preferred.isEmpty() || name.isEmpty())
        return nullptr;
    return std::make_unique<Registration>(*this, name, preferred);
}

QString PortalShortcutRegistrar::mechanismDescription() const
{
    return QStringLiteral("Held by the desktop's global shortcuts service: they work in every window. The desktop may "
                          "show them in its own settings.");
}

void PortalShortcutRegistrar::scheduleBind()
{
    if (m_bindScheduled || m_session.isEmpty())
        return;
    m_bindScheduled = true;
    // The three registrations of one change are bound in one call.
    QTimer::singleShot(0, this, [this] {
        m_bindScheduled = false;
        bind();
    });
}

void PortalShortcutRegistrar::bind()
{
    PortalShortcutList shortcuts;
    for (const Registration* r : m_live)
        shortcuts.append({ r->id,
            { { QStringLiteral("description"), description(r->id) }, { QStringLiteral("preferred_trigger"), r->trigger } } });
    PortalRequest::call(m_bus, kInterface, QStringLiteral("BindShortcuts"),
        { QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString() }, {},
        [](uint code, const QVariantMap&) {
            if (code != 0)
                qCWarning(lcPortalShortcuts) << "the desktop did not bind the shortcuts, code" << code;
        });
}

void PortalShortcutRegistrar::onActivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&)
{
    if (session.path() != m_session)
        return;
    // A held key repeats no Activated; one that does is still the same press.
    if (!m_down.insert(id).second)
        return;
    for (Registration* r : std::vector<Registration*>(m_live))
        if (r->id == id && std::find(m_live.begin(), m_live.end(), r) != m_live.end())
            r->press();
}

void PortalShortcutRegistrar::onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&)
{
    if (session.path() != m_session || !m_down.erase(id))
        return;
    if (m_down.empty())
        released();
}

void PortalShortcutRegistrar::released()
{
    auto waiters = std::move(m_releaseWaiters);
    m_releaseWaiters.clear();
    for (const auto& waiter : waiters)
        if (auto done = std::exchange(*waiter, nullptr))
            done();
}

void PortalShortcutRegistrar::whenReleased(int timeoutMs, std::function<void()> done)
{
    if (m_down.empty()) {
        done();
        return;
    }
    auto waiter = std::make_shared<std::function<void()>>(std::move(done));
    m_releaseWaiters.push_back(waiter);
    QTimer::singleShot(timeoutMs, this, [waiter] {
        if (auto pending = std::exchange(*waiter, nullptr))
            pending();
    });
}
