/*
 * Registers the program's global shortcuts as actions of one kglobalaccel component over D-Bus and
 * turns the component's press and release signals into key-down events. Each registration first
 * clears leftovers once, then claims the keys with doRegister and setShortcut, and only after the
 * service confirms them does connectComponent subscribe to the signals. m_actions holds the live
 * registrations, several of which may share a name; a name's keys are let go only when its last
 * registration goes, and not at all after quit(). m_down filters repeats and decides when
 * whenReleased's waiters run.
 */
#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"

#include "Foundation/Clock.h"
#include "Platform/CarbonKeyMap.h"
#include "Platform/X11/X11Connection.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QLoggingCategory>

#include <algorithm>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

Q_DECLARE_LOGGING_CATEGORY(lcHotkeys)

namespace {
const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kPath = QStringLiteral("/kglobalaccel");
const QString kInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
constexpr uint kSetPresent = 2; // the action exists in a running program
constexpr uint kNoAutoloading = 4; // the keys given, not those the service stored

// Qt's modifier bits, as the service stores them.
constexpr int kQtShift = 0x02000000;
constexpr int kQtControl = 0x04000000;
constexpr int kQtAlt = 0x08000000;
constexpr int kQtMeta = 0x10000000;

// The first keysym of the key at the stored code's position, in the X keyboard map (which
// Xwayland takes from the compositor).
quint32 keysymOf(quint32 carbonKeyCode)
{
    const auto keycode = CarbonKeyMap::xKeycode(carbonKeyCode);
    xcb_connection_t* c = X11Connection::connection();
    // A code with no X keycode, or no X connection, gives keysym 0, which qtKeyCode turns into 0,
    // so key() reports the key as unusable.
    if (!keycode || !c)
        return 0;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return 0;
    // Column 0 is the key's first keysym; Shift reaches the service only through the modifier
    // bits.
    const quint32 keysym = xcb_key_symbols_get_keysym(symbols, *keycode, 0);
    xcb_key_symbols_free(symbols);
    return keysym;
}

QString actionName(quint32 carbonKeyCode, HotkeyModifiers m)
{
    // Modifiers are appended in a fixed order, so the same combination always gives the same name:
    // code 49 with command and shift gives key-49-super-shift.
    return QStringLiteral("key-%1%2%3%4%5")
        .arg(carbonKeyCode)
        .arg(m.command ? "-super" : "")
        .arg(m.control ? "-ctrl" : "")
        .arg(m.option ? "-alt" : "")
        .arg(m.shift ? "-shift" : "");
}

QString keyCaps(int qtKey)
{
    QString caps;
    if (qtKey & kQtMeta)
        caps += QStringLiteral("Super+");
    if (qtKey & kQtControl)
        caps += QStringLiteral("Ctrl+");
    if (qtKey & kQtAlt)
        caps += QStringLiteral("Alt+");
    if (qtKey & kQtShift)
        caps += QStringLiteral("Shift+");
    // Masking off the modifier bits leaves the key: 0x04000041 gives Ctrl+A, while 0x01000030
    // gives Ctrl-less key 1000030, printed in hex.
    const int key = qtKey & 0x01ffffff;
    if (key == 0x20)
        return caps + QStringLiteral("Space");
    if (key < 0x7f)
        return caps + QChar(key);
    return caps + QStringLiteral("key %1").arg(key, 0, 16);
}
} // namespace

class KGlobalAccelHotkeyRegistrar::Action final : public HotkeyRegistration {
public:
    Action(KGlobalAccelHotkeyRegistrar* owner, QString name)
        : owner(owner)
        , name(std::move(name))
    {
    }
    ~Action() override
    {
        if (owner)
            owner->release(this);
    }
    void press() { fireKeyDown(); }

    KGlobalAccelHotkeyRegistrar* owner;
    QString name;
};

// Without a lookup, keysyms come from the X keyboard map through keysymOf.
KGlobalAccelHotkeyRegistrar::KGlobalAccelHotkeyRegistrar(const QString& componentName, const QString& friendlyName,
    QDBusConnection bus, KeysymLookup keysyms)
    : m_bus(std::move(bus))
    , m_keysyms(keysyms ? std::move(keysyms) : KeysymLookup(keysymOf))
    , m_component(componentName)
    , m_friendly(friendlyName)
{
}

// Detaches the live registrations, so their destructors later skip release() instead of calling
// into a destroyed registrar.
KGlobalAccelHotkeyRegistrar::~KGlobalAccelHotkeyRegistrar()
{
    for (Action* action : m_actions)
        action->owner = nullptr;
}

bool KGlobalAccelHotkeyRegistrar::available(const QDBusConnection& bus)
{
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
}

QString KGlobalAccelHotkeyRegistrar::mechanismDescription() const
{
    return QStringLiteral("Held by KDE's shortcut service: works in every window (listed in System Settings \u2192 "
                          "Shortcuts).");
}

int KGlobalAccelHotkeyRegistrar::qtKeyCode(quint32 keysym, HotkeyModifiers m)
{
    int key = 0;
    // Keysyms in these two ranges are taken as character codes and uppercased, so keysyms 0x61 and
    // 0x41 both give 0x41.
    if (keysym >= 0x20 && keysym <= 0x7e)
        key = int(QChar(char16_t(keysym)).toUpper().unicode());
    else if (keysym >= 0xa0 && keysym <= 0xff)
        key = int(QChar(char16_t(keysym)).toUpper().unicode());
    else if (keysym >= 0xffbe && keysym <= 0xffe0)
        key = 0x01000030 + int(keysym - 0xffbe); // F1..F35
    else {
        // Other keysyms are looked up in a fixed table; a keysym not listed leaves key at 0.
        static const std::pair<quint32, int> kSpecial[] = {
            { 0xff1b, 0x01000000 }, { 0xff09, 0x01000001 }, { 0xff08, 0x01000003 }, { 0xff0d, 0x01000004 },
            { 0xff8d, 0x01000005 }, { 0xff63, 0x01000006 }, { 0xffff, 0x01000007 }, { 0xff13, 0x01000008 },
            { 0xff61, 0x01000009 }, { 0xff50, 0x01000010 }, { 0xff57, 0x01000011 }, { 0xff51, 0x01000012 },
            { 0xff52, 0x01000013 }, { 0xff53, 0x01000014 }, { 0xff54, 0x01000015 }, { 0xff55, 0x01000016 },
            { 0xff56, 0x01000017 }, { 0xff6a, 0x01000058 },
        };
        for (const auto& [sym, qt] : kSpecial)
            if (sym == keysym)
                key = qt;
    }
    // A key without a Qt code is refused before modifiers are added, so modifier bits alone never
    // make a nonzero code.
    if (!key)
        return 0;
    // Example: keysym 0x61 with control gives 0x41 | 0x04000000 = 0x04000041.
    if (m.command)
        key |= kQtMeta;
    if (m.control)
        key |= kQtControl;
    if (m.option)
        key |= kQtAlt;
    if (m.shift)
        key |= kQtShift;
    return key;
}

std::optional<HotkeyKey> KGlobalAccelHotkeyRegistrar::key(quint32 carbonKeyCode) const
{
    // Tested without modifiers, since modifier bits never decide whether the result is 0.
    if (!qtKeyCode(m_keysyms(carbonKeyCode), {}))
        return std::nullopt;
    return HotkeyKey { carbonKeyCode };
}

QStringList KGlobalAccelHotkeyRegistrar::actionId(const QString& action, const QString& friendlyAction) const
{
    // The four-part id the service's calls take: component, action, and the display name of each.
    return { m_component, action, m_friendly, friendlyAction };
}

bool KGlobalAccelHotkeyRegistrar::connectComponent()
{
    // The component object is asked for only after setShortcut has succeeded; once both signals
    // are connected the result is cached.
    if (m_connected)
        return true;
    QDBusReply<QDBusObjectPath> path = m_bus.call(
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("getComponent")) << m_component);
    if (!path.isValid())
        return false;
    const QString object = path.value().path();
    // Both signals must connect; otherwise m_connected stays false and the next registration tries
    // again.
    m_connected = m_bus.connect(kService, object, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                      SLOT(onPressed(QString, QString, qlonglong)))
        && m_bus.connect(kService, object, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
            SLOT(onReleased(QString, QString, qlonglong)));
    return m_connected;
}

void KGlobalAccelHotkeyRegistrar::takeBackLeftovers()
{
    if (m_leftoversTaken)
        return;
    // Set before any call, so a service that fails here is not asked again on later registrations.
    m_leftoversTaken = true;
    // Actions a run that was killed left behind still hold their keys; older builds named theirs
    // by their keys, which no run registers any more.
    QDBusReply<QDBusObjectPath> path = m_bus.call(
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("getComponent")) << m_component);
    if (!path.isValid())
        return; // none registered yet
    QDBusReply<QStringList> names = m_bus.call(QDBusMessage::createMethodCall(
        kService, path.value().path(), kComponentInterface, QStringLiteral("shortcutNames")));
    if (!names.isValid())
        return;
    int removed = 0;
    for (const QString& name : names.value()) {
        // Known names are kept, only marked inactive so their entries persist; any other name is
        // unregistered outright and counted.
        if (HotkeyName::isKnown(name)) {
            m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setInactive"))
                << actionId(name, QString()));
        } else {
            m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("unregister"))
                << m_component << name);
            ++removed;
        }
    }
    if (!names.value().isEmpty())
        qCInfo(lcHotkeys) << "took back" << names.value().size() << "shortcuts an earlier run left held," << removed
                          << "of them named by their keys";
}

QString KGlobalAccelHotkeyRegistrar::actionTitle(const QString& name)
{
    if (name == QLatin1String(HotkeyName::voice))
        return QStringLiteral("Voice Transcription");
    if (name == QLatin1String(HotkeyName::voicePaste))
        return QStringLiteral("Stop & Paste");
    if (name == QLatin1String(HotkeyName::history))
        return QStringLiteral("Transcript History");
    return QString();
}

// A combination without a name gets its key-named action and a title showing its keys, such as
// Brinvo shortcut Ctrl+A.
HotkeyRegistrationPtr KGlobalAccelHotkeyRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    const int qtKey = qtKeyCode(m_keysyms(key.carbonKeyCode), modifiers);
    if (!qtKey)
        return nullptr;
    return registerAction(actionName(key.carbonKeyCode, modifiers), QStringLiteral("Brinvo shortcut %1").arg(keyCaps(qtKey)), qtKey);
}

HotkeyRegistrationPtr KGlobalAccelHotkeyRegistrar::registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
{
    // An unknown name falls back to a key-named action instead of creating an action under that
    // name.
    if (!HotkeyName::isKnown(name))
        return registerHotkey(key, modifiers);
    const int qtKey = qtKeyCode(m_keysyms(key.carbonKeyCode), modifiers);
    if (!qtKey)
        return nullptr;
    return registerAction(name, actionTitle(name), qtKey);
}

HotkeyRegistrationPtr KGlobalAccelHotkeyRegistrar::registerAction(const QString& name, const QString& title, int qtKey)
{
    // Runs first, so a stale action still holding these keys is dealt with before they are
    // claimed.
    takeBackLeftovers();
    // Taken before the service calls: when the keys are refused, an action another live
    // registration holds must not be let go.
    const bool heldAlready
        = std::any_of(m_actions.begin(), m_actions.end(), [&](Action* a) { return a->name == name; });
    // The same action whatever its keys: a new key moves to it.
    const QStringList id = actionId(name, title);
    const QDBusMessage registered
        = m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("doRegister")) << id);
    if (registered.type() == QDBusMessage::ErrorMessage) {
        qCWarning(lcHotkeys) << "the shortcut service refused the action:" << registered.errorMessage();
        return nullptr;
    }
    // The reply lists the keys the service actually assigned; qtKey missing from it means the keys
    // were refused.
    QDBusReply<QList<int>> keys
        = m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setShortcut"))
            << id << QVariant::fromValue(QList<int> { qtKey }) << (kSetPresent | kNoAutoloading));
    const bool taken = keys.isValid() && keys.value().contains(qtKey);
    if (!taken) {
        // Another program's action has the keys.
        if (!heldAlready)
            letGo(name);
        return nullptr;
    }
    if (!connectComponent()) {
        qCWarning(lcHotkeys) << "the shortcut service's presses cannot be received";
        return nullptr;
    }
    // Recorded only after the signals are connected; destroying the returned registration calls
    // release().
    auto action = std::make_unique<Action>(this, name);
    m_actions.push_back(action.get());
    return action;
}

void KGlobalAccelHotkeyRegistrar::letGo(const QString& name)
{
    if (HotkeyName::isKnown(name)) {
        // Kept, without keys and inactive, so that the next key the user gives lands in it.
        m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setShortcut"))
            << actionId(name, actionTitle(name)) << QVariant::fromValue(QList<int> {}) << kNoAutoloading);
        m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setInactive"))
            << actionId(name, actionTitle(name)));
        return;
    }
    // Key-named actions are removed from the service entirely.
    m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("unregister"))
        << m_component << name);
}

void KGlobalAccelHotkeyRegistrar::release(Action* action)
{
    // This registration is removed first, so the any_of sees only others under the same name, such
    // as a re-registration made while this one was live.
    m_actions.erase(std::remove(m_actions.begin(), m_actions.end(), action), m_actions.end());
    if (std::any_of(m_actions.begin(), m_actions.end(), [&](Action* a) { return a->name == action->name; }))
        return;
    // Let the keys go at once, as another program may take them now; at quit they stay, inactive.
    // Held still, the keys stay down until their release: registered again meanwhile, their
    // repeats are no new press.
    if (!m_quitting)
        letGo(action->name);
}

void KGlobalAccelHotkeyRegistrar::quit()
{
    // Set first, so registrations destroyed after quit() skip letGo and their actions stay,
    // inactive.
    m_quitting = true;
    // A set, since several registrations may share a name and each action needs marking once.
    std::set<QString> names;
    for (Action* action : m_actions)
        names.insert(action->name);
    for (const QString& name : names)
        m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setInactive"))
            << actionId(name, QString()));
}

void KGlobalAccelHotkeyRegistrar::whenReleased(std::function<void()> done)
{
    // A null done only triggers the check, as onReleased does.
    if (done)
        m_releaseWaiters.push_back(std::move(done));
    if (!m_down.empty())
        return;
    // Waiters are moved out before any runs, so one that calls whenReleased adds to a fresh list
    // rather than the one being iterated.
    auto waiters = std::move(m_releaseWaiters);
    m_releaseWaiters.clear();
    for (auto& waiter : waiters)
        waiter();
}

bool KGlobalAccelHotkeyRegistrar::deliverPress(const QString& name)
{
    // Hits are collected first and each is rechecked against m_actions before its press, since a
    // handler may destroy registrations; the result tells whether any registration had the name.
    std::vector<Action*> hits;
    for (Action* a : m_actions)
        if (a->name == name)
            hits.push_back(a);
    for (Action* a : hits)
        if (std::find(m_actions.begin(), m_actions.end(), a) != m_actions.end())
            a->press();
    return !hits.empty();
}

void KGlobalAccelHotkeyRegistrar::onPressed(const QString& component, const QString& action, qlonglong)
{
    qCDebug(lcHotkeys).noquote() << "pressed" << action;
    if (component != m_component)
        return;
    // A held key acts once: repeats come as more presses before the release. A press after a
    // longer silence than a repeat's is a new one, whose release before it was lost.
    const double now = Clock::shared().monotonicNow();
    // Example: presses at 10.0 s and 10.5 s are 0.5 apart, within 1.0, so the second is a repeat;
    // a press at 12.0 with no release after 10.5 is 1.5 apart and counts as new.
    const auto down = m_down.find(action);
    const bool repeat = down != m_down.end() && now - down->second <= repeatGapSeconds;
    // Updated for repeats too, so a long hold stays one press as long as its repeats keep coming.
    m_down[action] = now;
    if (repeat)
        return;
    std::vector<Action*> hits;
    for (Action* a : m_actions)
        if (a->name == action)
            hits.push_back(a);
    // Handlers may drop registrations (re-registration).
    for (Action* a : hits)
        if (std::find(m_actions.begin(), m_actions.end(), a) != m_actions.end())
            a->press();
}

void KGlobalAccelHotkeyRegistrar::onReleased(const QString& component, const QString& action, qlonglong)
{
    qCDebug(lcHotkeys).noquote() << "released" << action;
    // A release for an action not in m_down, or from another component, changes nothing; otherwise
    // the waiters run once no key is held.
    if (component != m_component || m_down.erase(action) == 0)
        return;
    whenReleased({});
}
