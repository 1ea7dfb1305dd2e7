/*
 * Holds the program's global shortcuts through the GlobalShortcuts portal, and passes every call
 * to a fallback registrar once a bind has failed. open creates the session and lists the shortcuts
 * the desktop holds already, waiting on each request in a nested event loop, then subscribes to
 * Activated and Deactivated. Each Registration joins m_live and schedules a bind; bind sends the
 * live ids together with the known held ones, and bound either records what is held and binds
 * again for any newcomers, or switches to the fallback. Activated and Deactivated keep the set of
 * ids down, which fires presses and wakes the callbacks waiting in whenReleased.
 */
#include "Platform/Wayland/PortalShortcutRegistrar.h"

#include "Foundation/NotificationCenter.h"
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
#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcPortalShortcuts, "HotkeyRegistrar")

namespace {
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// Marshalled as a D-Bus struct of a string and a dictionary, the element of the shortcut lists
// sent and received.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;
} // namespace

// Registered with D-Bus in the constructor, before any list is sent or cast.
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

// Starts a portal request and waits for its response, at most timeoutMs; none without one in time
// (an answer after that goes nowhere).
std::optional<std::pair<uint, QVariantMap>> awaitResponse(int timeoutMs, const std::function<void(PortalRequest::Done)>& start)
{
    struct State {
        std::optional<std::pair<uint, QVariantMap>> response;
        QEventLoop* loop = nullptr;
    };
    // Shared with the callback, so an answer after the timeout still writes to a live object and
    // finds no loop to quit.
    auto state = std::make_shared<State>();
    start([state](uint code, const QVariantMap& results) {
        state->response = std::pair(code, results);
        if (state->loop)
            state->loop->quit();
    });
    // The callback may have run already inside start, and then there is nothing to wait for.
    if (!state->response) {
        QEventLoop loop;
        state->loop = &loop;
        // Parented to the loop, so a timer still pending goes with the loop.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        // Other events, such as signals and timers, are handled while this waits.
        loop.exec();
        state->loop = nullptr;
    }
    auto response = std::move(state->response);
    state->response.reset();
    return response;
}

QString description(const QString& name)
{
    if (name == QLatin1String(HotkeyName::voice))
        return QStringLiteral("Start or stop a recording");
    if (name == QLatin1String(HotkeyName::voicePaste))
        return QStringLiteral("Stop a voice note and paste it");
    if (name == QLatin1String(HotkeyName::history))
        return QStringLiteral("Show the transcript history");
    // An unknown name becomes its own description.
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
        // Every registration made in the same event-loop turn is coalesced by scheduleBind into
        // one bind.
        m_owner.m_live.push_back(this);
        m_owner.scheduleBind();
    }
    // A withdrawn shortcut stays bound: it fires nothing, and binding again may ask the user again.
    ~Registration() override { std::erase(m_owner.m_live, this); }
    // Called only by the owner's press, which checks the id.
    void press() { fireKeyDown(); }

    const QString id;
    const QString trigger;

private:
    PortalShortcutRegistrar& m_owner;
};

PortalShortcutRegistrar::PortalShortcutRegistrar(HotkeyRegistrar& fallback, QString appId, QDBusConnection bus)
    : m_fallback(fallback)
    , m_appId(std::move(appId))
    , m_bus(std::move(bus))
{
    // Needed before qdbus_cast and QVariant::fromValue can handle these types.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
}

// No call at destruction, which may come after the application object: a connection that goes
// closes its sessions with it.
PortalShortcutRegistrar::~PortalShortcutRegistrar() = default;

void PortalShortcutRegistrar::close()
{
    if (m_session.isEmpty())
        return;
    // Cleared first, so a bind answer that comes later finds no session and is dropped in bound.
    const QString session = std::exchange(m_session, QString());
    // A bind still waiting is closed before the session, each call blocking for up to 2 seconds.
    if (m_bindPending)
        m_bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service), m_bindRequest,
                       QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")),
            QDBus::Block, 2000);
    m_bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service), session,
                   QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")),
        QDBus::Block, 2000);
}

bool PortalShortcutRegistrar::open(int timeoutMs)
{
    // A zero version means that no portal or no GlobalShortcuts interface answered.
    if (PortalRequest::version(m_bus, kInterface) == 0)
        return false;
    // Newer frontends name the program by what it registered; older ones have no registry.
    QDBusMessage reg = QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service),
        QString::fromLatin1(PortalRequest::path), QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    reg << m_appId << QVariantMap {};
    const QDBusMessage registered = m_bus.call(reg, QDBus::Block, timeoutMs);
    // Only logged: setting up the session goes on without the registry.
    if (registered.type() == QDBusMessage::ErrorMessage)
        qCInfo(lcPortalShortcuts).noquote() << "the portal has no host registry:" << registered.errorName();

    const auto created = awaitResponse(timeoutMs, [this](PortalRequest::Done done) {
        PortalRequest::call(m_bus, kInterface, QStringLiteral("CreateSession"), {},
            { { QStringLiteral("session_handle_token"), PortalRequest::newToken() } }, std::move(done));
    });
    // A timeout leaves created empty and is logged as code -1.
    if (created && created->first == 0)
        m_session = created->second.value(QStringLiteral("session_handle")).toString();
    else
        qCInfo(lcPortalShortcuts) << "the global shortcuts portal gave no session, code" << (created ? int(created->first) : -1);
    if (m_session.isEmpty())
        return false;
    // What the desktop holds for the program already (bound in an earlier run) is not bound again.
    const auto listed = awaitResponse(timeoutMs, [this](PortalRequest::Done done) {
        PortalRequest::call(m_bus, kInterface, QStringLiteral("ListShortcuts"), { QVariant::fromValue(QDBusObjectPath(m_session)) },
            {}, std::move(done));
    });
    // A failed or late list leaves m_held empty, so every live shortcut is asked for.
    if (listed && listed->first == 0)
        for (const PortalShortcut& shortcut : qdbus_cast<PortalShortcutList>(listed->second.value(QStringLiteral("shortcuts"))))
            m_held << shortcut.id;
    if (!m_held.isEmpty())
        qCInfo(lcPortalShortcuts).noquote() << "the desktop holds these shortcuts already:" << m_held.join(QLatin1String(", "));
    for (const char* signal : { "Activated", "Deactivated" }) {
        // Each signal goes to the slot of the same name.
        const char* slot = qstrcmp(signal, "Activated") == 0 ? SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap))
                                                             : SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap));
        m_bus.connect(QString::fromLatin1(PortalRequest::service), QString::fromLatin1(PortalRequest::path), kInterface,
            QLatin1String(signal), this, slot);
    }
    // The bus may install the signals' match rules after connect() returns: a round trip behind
    // them makes sure a press right after open() is heard.
    m_bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
        QDBus::Block, timeoutMs);
    // Returns true only with a session, which is what registerNamedHotkey and scheduleBind
    // require.
    return true;
}

QString PortalShortcutRegistrar::trigger(HotkeyKey key, HotkeyModifiers modifiers)
{
    const std::optional<QString> keysym = KeyboardLayout::shared().keysymName(key.carbonKeyCode);
    // With no keysym name for the key, the empty trigger makes registerNamedHotkey return null.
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
    // Modifiers always go in the order CTRL, ALT, SHIFT, LOGO, then the keysym: control and shift
    // with the keysym "space" give "CTRL+SHIFT+space".
    return parts.join(QLatin1Char('+'));
}

std::optional<HotkeyKey> PortalShortcutRegistrar::key(quint32 carbonKeyCode) const
{
    return m_fallback.key(carbonKeyCode);
}

HotkeyRegistrationPtr PortalShortcutRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    const QString combination = trigger(key, modifiers);
    // A shortcut without a name is named by its own trigger.
    return registerNamedHotkey(combination, key, modifiers);
}

HotkeyRegistrationPtr PortalShortcutRegistrar::registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
{
    // Once a bind has failed, every registration goes to the fallback.
    if (m_bindFailed)
        return m_fallback.registerNamedHotkey(name, key, modifiers);
    const QString preferred = trigger(key, modifiers);
    // Null until open has given a session, and for a key without a keysym.
    if (m_session.isEmpty() || preferred.isEmpty() || name.isEmpty())
        return nullptr;
    return std::make_unique<Registration>(*this, name, preferred);
}

bool PortalShortcutRegistrar::hasDisplay() const
{
    // While the portal holds the shortcuts, true; after a failed bind, the fallback's answer.
    return m_bindFailed ? m_fallback.hasDisplay() : true;
}

HotkeyScope PortalShortcutRegistrar::scope() const
{
    return m_bindFailed ? m_fallback.scope() : HotkeyScope::everywhere;
}

QString PortalShortcutRegistrar::mechanismDescription() const
{
    // Code 1 means the user refused; any other nonzero code is shown with its number.
    if (m_bindFailed && m_bindCode == 1)
        return QStringLiteral("You did not let the desktop's global shortcuts service hold the shortcuts. ")
            + m_fallback.mechanismDescription();
    if (m_bindFailed)
        return QStringLiteral("The desktop's global shortcuts service did not take the shortcuts (code %1). ").arg(m_bindCode)
            + m_fallback.mechanismDescription();
    if (m_bindPending)
        return QStringLiteral("Asked of the desktop's global shortcuts service: the desktop may ask you to confirm them.");
    return QStringLiteral("Held by the desktop's global shortcuts service: they work in every window. The desktop may "
                          "show them in its own settings.");
}

bool PortalShortcutRegistrar::deliverPress(const QString& name)
{
    if (m_bindFailed)
        return m_fallback.deliverPress(name);
    // Only names with a live registration are pressed; the result tells whether one was found.
    const bool live = std::any_of(m_live.begin(), m_live.end(), [&](const Registration* r) { return r->id == name; });
    if (live)
        press(name);
    return live;
}

std::optional<HotkeyConsentOffer> PortalShortcutRegistrar::consentOffer() const
{
    return m_bindFailed ? m_fallback.consentOffer() : std::nullopt;
}

bool PortalShortcutRegistrar::hasConsent() const
{
    // Consent only matters for the fallback, so without a failed bind this is false.
    return m_bindFailed && m_fallback.hasConsent();
}

void PortalShortcutRegistrar::setConsent(bool given)
{
    if (m_bindFailed)
        m_fallback.setConsent(given);
}

void PortalShortcutRegistrar::scheduleBind()
{
    // Without a session nothing could be bound; a bind already scheduled covers this registration
    // too.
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
    // A bind still waiting calls bind again from bound once it is answered.
    if (m_bindPending || m_bindFailed || m_session.isEmpty())
        return;
    const bool allHeld = std::all_of(m_live.begin(), m_live.end(), [&](const Registration* r) { return m_held.contains(r->id); });
    // Also true with no live registration, so nothing is sent then.
    if (allHeld)
        return;
    PortalShortcutList shortcuts;
    QStringList asked;
    for (const Registration* r : m_live) {
        // The same id twice is asked once, with the first registration's trigger.
        if (asked.contains(r->id))
            continue;
        asked << r->id;
        shortcuts.append({ r->id,
            { { QStringLiteral("description"), description(r->id) }, { QStringLiteral("preferred_trigger"), r->trigger } } });
    }
    // The ones held already are bound again with the new: a bind replaces the session's list.
    for (const QString& id : std::as_const(m_held))
        if (!asked.contains(id) && HotkeyName::isKnown(id)) {
            asked << id;
            shortcuts.append({ id, { { QStringLiteral("description"), description(id) } } });
        }
    // Set before the call; m_bindRequest lets close cancel the request.
    m_bindPending = true;
    m_bindRequest = PortalRequest::call(m_bus, kInterface, QStringLiteral("BindShortcuts"),
        { QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString() }, {},
        [this, asked](uint code, const QVariantMap& results) { bound(code, results, asked); });
}

void PortalShortcutRegistrar::bound(uint code, const QVariantMap& results, const QStringList& asked)
{
    // Cleared even when the session has closed, so nothing stays waiting.
    m_bindPending = false;
    if (m_session.isEmpty())
        return; // closed meanwhile
    if (code != 0) {
        qCWarning(lcPortalShortcuts) << "the desktop did not bind the shortcuts, code" << int(code)
                                     << "; the fallback holds them";
        // Permanent: from here on every call is passed to the fallback.
        m_bindFailed = true;
        m_bindCode = code;
        // Copied before the call.
        if (auto refused = m_bindRefused)
            refused(code);
        // Registered again, now through the fallback.
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
        return;
    }
    const QVariant list = results.value(QStringLiteral("shortcuts"));
    // The ids asked for stand in when the answer carries no shortcut list.
    m_held = asked;
    if (list.isValid()) {
        m_held.clear();
        for (const PortalShortcut& shortcut : qdbus_cast<PortalShortcutList>(list))
            m_held << shortcut.id;
    }
    qCInfo(lcPortalShortcuts).noquote() << "the desktop bound the shortcuts:" << m_held.join(QLatin1String(", "));
    // Told as held now; a shortcut registered while the bind was on its way is bound next.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    // Returns at once when every live id is held now.
    bind();
}

void PortalShortcutRegistrar::onActivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&)
{
    // Signals for other sessions, including one closed since, are ignored.
    if (session.path() != m_session)
        return;
    // A desktop that sends no Deactivated (GNOME 48) shows as a press of an id still down: every
    // Activated is a press, and such a desktop tells no release to wait for.
    if (!m_down.insert(id).second && m_sendsDeactivated) {
        qCInfo(lcPortalShortcuts) << "the desktop sends no release of its shortcuts";
        m_sendsDeactivated = false;
    }
    // No release will come to wait for.
    if (!m_sendsDeactivated) {
        // Cleared before press, so a whenReleased called from within the press runs its callback
        // at once.
        m_down.clear();
        released();
    }
    press(id);
}

void PortalShortcutRegistrar::press(const QString& id)
{
    // Iterates a copy, since a press may add or remove registrations; the find check skips any
    // removed during earlier presses.
    for (Registration* r : std::vector<Registration*>(m_live))
        if (r->id == id && std::find(m_live.begin(), m_live.end(), r) != m_live.end())
            r->press();
}

void PortalShortcutRegistrar::onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&)
{
    if (session.path() != m_session)
        return;
    m_sendsDeactivated = true;
    // A release of an id not marked down changes nothing else.
    if (!m_down.erase(id))
        return;
    // Callbacks are woken only when the last id down is released.
    if (m_down.empty())
        released();
}

void PortalShortcutRegistrar::released()
{
    // Moved out first, so callbacks that register new waiters add them to a fresh list.
    auto waiters = std::move(m_releaseWaiters);
    m_releaseWaiters.clear();
    for (const auto& waiter : waiters)
        if (auto done = std::exchange(*waiter, nullptr))
            done();
}

void PortalShortcutRegistrar::whenReleased(int timeoutMs, std::function<void()> done)
{
    // With nothing down, done runs at once, before this returns.
    if (m_down.empty()) {
        done();
        return;
    }
    auto waiter = std::make_shared<std::function<void()>>(std::move(done));
    m_releaseWaiters.push_back(waiter);
    // After timeoutMs the callback runs even if no release came.
    QTimer::singleShot(timeoutMs, this, [waiter] {
        if (auto pending = std::exchange(*waiter, nullptr))
            pending();
    });
}
