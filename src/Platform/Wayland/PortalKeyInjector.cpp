/*
 * Sends paste keystrokes to the window in front: by the X11 injector when it is set and an X11
 * window is in front, otherwise through a RemoteDesktop portal session limited to the keyboard.
 * The first portal keystroke is kept in m_pending while the session is set up by CreateSession,
 * then SelectDevices, then Start, each answer starting the next call. Start's answer marks the
 * session started and sends the pending keystroke consentSettleMs later. A chord becomes a queue
 * of single-key steps, each sent once the one before was answered; m_stepSerial makes answers for
 * dropped steps go unheeded, and m_held lists the keys to release when a session ends, a key fails
 * or the program quits.
 */
#include "Platform/Wayland/PortalKeyInjector.h"

#include "Platform/Wayland/KWinFakeInputInjector.h"
#include "Platform/Wayland/PortalRequest.h"
#include "Platform/UserNotifier.h"
#include "Utilities/KeyValueStore.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcPortalKeys, "KeyInjector")

namespace {
// The one portal interface used here for the version, the AvailableDeviceTypes property and every
// call.
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
// The keyboard bit of a portal device mask: asked for in SelectDevices and tested in
// AvailableDeviceTypes and in Start's "devices".
constexpr uint kKeyboard = 1;
// The persist_mode value sent to a version 2 portal so that it keeps the consent and hands back a
// restore token.
constexpr uint kPersistUntilRevoked = 2;
// Linux input key codes (the positions of a US keyboard).
constexpr int kLeftCtrl = 29;
constexpr int kLeftShift = 42;
constexpr int kV = 47;
constexpr int kInsert = 110;
// How long the desktop may take to answer one key.
constexpr int kKeyAnswerMs = 5000;
// Used by waitUntilQuiet when setRepeatDelay gave no source.
constexpr int kDefaultRepeatDelayMs = 660;

// What a restore token may be: the portal's are UUIDs; anything else read back is not offered.
bool plausibleToken(const QString& token)
{
    // One to 256 letters, digits or the characters . _ : -, so an empty string, which is what a
    // missing setting reads as, is never offered.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._:-]{1,256}$"));
    return form.match(token).hasMatch();
}

// Only reached from fail, and only while a keystroke was waiting.
void tellNotPasted(const QString& why)
{
    UserNotifier::notify(QStringLiteral("Not pasted"),
        why + QStringLiteral(" The text is on the clipboard \u2014 press Ctrl+V to paste."), QVariantMap {});
}
} // namespace

// Strips every character outside letters, digits, ':', '_' and '-', then keeps at most 64. For
// example, "ubuntu:GNOME" gives "remoteDesktopRestoreToken.ubuntu:GNOME", and an empty or fully
// stripped name gives the ".unknown" key.
QString PortalKeyInjector::restoreTokenKey(const QString& desktop)
{
    QString name = desktop;
    name.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9:_-]")));
    return QStringLiteral("remoteDesktopRestoreToken.") + (name.isEmpty() ? QStringLiteral("unknown") : name.left(64));
}

// The key is fixed here, but the store itself is fetched through settings only when selectDevices
// reads it and when Start stores a token.
PortalKeyInjector::PortalKeyInjector(std::function<KeyValueStore&()> settings, const QString& desktop, QDBusConnection bus, Clock& clock)
    : m_settings(std::move(settings))
    , m_tokenKey(restoreTokenKey(desktop))
    , m_bus(std::move(bus))
    , m_clock(clock)
{
    // A quit halfway through a chord would leave its keys down.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { releaseHeldKeys(QDBus::Block); });
}

PortalKeyInjector::~PortalKeyInjector() = default;

// A zero version means that no portal or no RemoteDesktop interface answered. The property read
// then blocks for up to 5 seconds, and an error or an empty reply counts as not available.
bool PortalKeyInjector::available(const QDBusConnection& bus)
{
    if (PortalRequest::version(bus, kInterface) == 0)
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service),
        QString::fromLatin1(PortalRequest::path), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << QStringLiteral("AvailableDeviceTypes");
    const QDBusMessage reply = QDBusConnection(bus).call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Get wraps the property value in a variant; the masked bit converts to the bool returned.
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt() & kKeyboard;
}

// Without a release waiter, the deadline is on the monotonic clock in seconds: a timeoutMs of 2000
// read at 10.0 gives 12.0.
void PortalKeyInjector::afterKeysReleased(int timeoutMs, std::function<void()> done)
{
    if (m_releaseWaiter)
        m_releaseWaiter(timeoutMs, std::move(done));
    else
        waitUntilQuiet(m_clock.monotonicNow() + timeoutMs / 1000.0, std::move(done));
}

// Read by waitUntilQuiet; a shortcut that is held and repeats keeps moving this time forward.
void PortalKeyInjector::shortcutDelivered()
{
    m_lastShortcut = m_clock.monotonicNow();
}

void PortalKeyInjector::waitUntilQuiet(double deadline, std::function<void()> done)
{
    const double now = m_clock.monotonicNow();
    // Clamped at zero once the deadline has passed, so the X11 wait below is skipped.
    const int remainingMs = std::max(0, int((deadline - now) * 1000));
    // The keys the X server sees (an X11 window in front, or the modifiers of a shortcut) first.
    auto afterX11Keys = [this, deadline, done = std::move(done)]() mutable {
        const int delayMs = m_repeatDelayMs ? m_repeatDelayMs() : kDefaultRepeatDelayMs;
        // For example, with a shortcut told at 10.0, a delay of 660 and the 300 margin, quietUntil
        // is 10.96. With no shortcut told it is 0, and done runs as soon as the X11 keys are up.
        const double quietUntil = m_lastShortcut ? *m_lastShortcut + (delayMs + quietMarginMs) / 1000.0 : 0;
        const double now = m_clock.monotonicNow();
        // The deadline wins over a keyboard still busy, so done always runs by the deadline at the
        // latest.
        if (now >= quietUntil || now >= deadline) {
            done();
            return;
        }
        // A press told meanwhile moves the end of the wait; the keys are read again after it.
        m_clock.schedule(std::min(quietUntil, deadline) - now, this,
            [this, deadline, done = std::move(done)]() mutable { waitUntilQuiet(deadline, std::move(done)); });
    };
    // The X11 wait gets only the time left before the deadline.
    if (m_x11 && remainingMs > 0)
        m_x11->afterKeysReleased(remainingMs, std::move(afterX11Keys));
    else
        afterX11Keys();
}

bool PortalKeyInjector::sendKeystroke(Keystroke keystroke)
{
    // Only when both the injector and the window test are set; the X11 injector's own result is
    // returned.
    if (m_x11 && m_x11WindowInFront && m_x11WindowInFront()) {
        qCDebug(lcPortalKeys) << "an X11 window is in front: the keystroke goes by XTest";
        return m_x11->sendKeystroke(keystroke);
    }
    // A class from the compositor replaces the keystroke asked for, for example Ctrl+Shift+V in
    // front of a terminal.
    if (const QString windowClass = m_nativeClass ? m_nativeClass() : QString(); !windowClass.isEmpty())
        keystroke = KWinFakeInputInjector::waylandKeystroke(windowClass);
    qCDebug(lcPortalKeys) << "a Wayland window is in front: the keystroke goes through the remote-input session";
    // While the settle timer after Start still holds a keystroke, m_pending is set, so a newer one
    // replaces it instead of going first. Every keystroke on the portal path returns true; a
    // failure is reported later by notification.
    if (m_state == State::started && !m_pending) {
        // The session was already working, so a refusal of its keys means the desktop dropped it,
        // and it is renewed.
        sendChord(keystroke, true);
        return true;
    }
    // Sent once the user agreed and the dialog went; a newer paste replaces one still waiting.
    m_pending = keystroke;
    // While starting, only the pending keystroke changes; no second session is created.
    if (m_state == State::idle)
        startSession();
    return true;
}

void PortalKeyInjector::startSession()
{
    m_state = State::starting;
    // Read here, with a blocking call, for selectDevices to choose its options.
    m_version = PortalRequest::version(m_bus, kInterface);
    QVariantMap options { { QStringLiteral("session_handle_token"), PortalRequest::newToken() } };
    PortalRequest::call(m_bus, kInterface, QStringLiteral("CreateSession"), {}, options,
        [this](uint code, const QVariantMap& results) {
            // endSession sets the state to idle, and a session already set means this answer came
            // twice.
            if (m_state != State::starting || !m_session.isEmpty())
                return; // given up meanwhile
            // Codes are passed on as the portal gave them: 1 for a cancelled dialog, others
            // (including callFailed) as failures.
            if (code != 0)
                return fail(code, "CreateSession");
            m_session = results.value(QStringLiteral("session_handle")).toString();
            // An answer without a handle is treated as the portal ending it (code 2).
            if (m_session.isEmpty())
                return fail(2, "CreateSession");
            // Lets a session the desktop ends reset the state through onSessionClosed.
            m_bus.connect(QString::fromLatin1(PortalRequest::service), m_session,
                QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"), this,
                SLOT(onSessionClosed(QVariantMap)));
            selectDevices();
        });
}

void PortalKeyInjector::selectDevices()
{
    QVariantMap options { { QStringLiteral("types"), kKeyboard } };
    // Older portals get neither option, and so ask for consent every run.
    if (m_version >= 2) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        const QString token = m_settings().string(m_tokenKey).value_or(QString());
        if (plausibleToken(token))
            options.insert(QStringLiteral("restore_token"), token);
    }
    PortalRequest::call(m_bus, kInterface, QStringLiteral("SelectDevices"), { QVariant::fromValue(QDBusObjectPath(m_session)) },
        options, [this, session = m_session](uint code, const QVariantMap&) {
            if (m_session != session)
                return; // ended meanwhile
            if (code != 0)
                return fail(code, "SelectDevices");
            start();
        });
}

void PortalKeyInjector::start()
{
    // The empty string is the parent window handle.
    PortalRequest::call(m_bus, kInterface, QStringLiteral("Start"),
        { QVariant::fromValue(QDBusObjectPath(m_session)), QString() }, {},
        [this, session = m_session](uint code, const QVariantMap& results) {
            if (m_session != session)
                return; // ended meanwhile
            if (code != 0)
                return fail(code, "Start");
            // A session without keyboard access is of no use and counts as a failure (code 2).
            if (!(results.value(QStringLiteral("devices")).toUInt() & kKeyboard))
                return fail(2, "Start");
            const QString token = results.value(QStringLiteral("restore_token")).toString();
            // Each token serves once: the next run offers the one given now.
            if (plausibleToken(token))
                m_settings().setString(m_tokenKey, token);
            else if (!token.isEmpty())
                qCWarning(lcPortalKeys) << "the desktop gave a restore token of an unknown form; the next run asks again";
            qCInfo(lcPortalKeys) << "the desktop lets Brinvo type into the window in front";
            // Set before the settle timer, so sendKeystroke keeps filling m_pending during those
            // 500 ms instead of sending at once.
            m_state = State::started;
            // The timer belongs to this object and checks the session again, as the session may
            // have ended in the meantime.
            QTimer::singleShot(consentSettleMs, this, [this, session] {
                if (m_session != session)
                    return;
                if (const auto keystroke = std::exchange(m_pending, std::nullopt))
                    sendChord(*keystroke, false);
            });
        });
}

void PortalKeyInjector::fail(uint code, const char* step)
{
    // Only code 1 is told as the user's refusal; codes 2 and callFailed read as a failure.
    const bool refused = code == 1;
    qCWarning(lcPortalKeys).noquote() << QStringLiteral("the desktop's remote-input portal %1 at %2; nothing typed")
                                             .arg(refused ? QStringLiteral("was refused by the user") : QStringLiteral("failed"),
                                                 QLatin1String(step));
    // Always returns to idle, so the next keystroke starts a new session.
    endSession();
    // Clearing the pending keystroke keeps the settle timer and later answers from sending it; the
    // notification goes only when something was waiting.
    if (m_pending) {
        m_pending.reset();
        tellNotPasted(refused ? QStringLiteral("Brinvo was not allowed to type into other windows; it asks again at the "
                                               "next paste.")
                              : QStringLiteral("The desktop did not let Brinvo type into other windows."));
    }
}

void PortalKeyInjector::endSession()
{
    // Runs while m_session is still set, since releaseHeldKeys only sends releases with a session.
    releaseHeldKeys(QDBus::NoBlock);
    if (!m_session.isEmpty()) {
        // Disconnected before Close, so no Closed signal that follows reaches onSessionClosed.
        m_bus.disconnect(QString::fromLatin1(PortalRequest::service), m_session, QStringLiteral("org.freedesktop.portal.Session"),
            QStringLiteral("Closed"), this, SLOT(onSessionClosed(QVariantMap)));
        m_bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service), m_session,
                       QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")),
            QDBus::NoBlock);
        m_session.clear();
    }
    m_state = State::idle;
}

void PortalKeyInjector::onSessionClosed(const QVariantMap&)
{
    qCInfo(lcPortalKeys) << "the desktop ended the remote-input session; the next paste asks again";
    // Read before endSession. fail then calls endSession again, which does nothing more once the
    // session is cleared.
    const bool waiting = m_pending.has_value();
    m_held.clear(); // the desktop let them go with the session
    endSession();
    if (waiting) // its Start is not answered now
        fail(2, "Start");
}

QDBusMessage PortalKeyInjector::keyMessage(int evdevCode, bool pressed)
{
    // The held list is updated when the message is built, not when the desktop answers. Erasing
    // first keeps each code listed once, in press order, so releaseHeldKeys releases from the back
    // in reverse.
    std::erase(m_held, evdevCode);
    if (pressed)
        m_held.push_back(evdevCode);
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(PortalRequest::service),
        QString::fromLatin1(PortalRequest::path), kInterface, QStringLiteral("NotifyKeyboardKeycode"));
    // Arguments: session, empty options, Linux key code, and state 1 for press or 0 for release.
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap {} << evdevCode << uint(pressed ? 1 : 0);
    return message;
}

void PortalKeyInjector::releaseHeldKeys(QDBus::CallMode mode)
{
    m_steps.clear();
    m_stepRefused = {};
    m_unanswered = false;
    // Raising the serial makes onKeyAnswered ignore the answer of any key still on its way.
    ++m_stepSerial;
    if (m_session.isEmpty()) {
        m_held.clear();
        return;
    }
    // Ends because each release message erases its code from m_held. With Block each call waits up
    // to a second; with NoBlock they are sent without waiting.
    while (!m_held.empty())
        m_bus.call(keyMessage(m_held.back(), false), mode, 1000);
}

void PortalKeyInjector::sendNextStep()
{
    // At most one key is on its way; onKeyAnswered clears m_unanswered and calls back here.
    if (m_unanswered || m_steps.empty() || m_session.isEmpty())
        return;
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    // Only a chord's first step has a handler; the others leave it empty.
    m_stepRefused = std::move(step.refused);
    m_unanswered = true;
    // Captured so the answer can be matched against the serial current when it arrives.
    const quint64 serial = m_stepSerial;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(keyMessage(step.evdevCode, step.pressed), kKeyAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, serial] {
        watcher->deleteLater();
        onKeyAnswered(serial, watcher->isError() ? watcher->error().message() : QString());
    });
}

void PortalKeyInjector::onKeyAnswered(quint64 serial, const QString& error)
{
    // The steps this answer belonged to were dropped by releaseHeldKeys or a refusal.
    if (serial != m_stepSerial)
        return; // dropped meanwhile
    if (!error.isEmpty()) {
        // Taken out so a later error does not call it again.
        Refused refused = std::exchange(m_stepRefused, {});
        if (refused) {
            // Nothing of the chord was taken: the rest of it is not sent.
            m_held.clear();
            ++m_stepSerial;
            m_steps.clear();
            m_unanswered = false;
            refused(error);
            return;
        }
        qCWarning(lcPortalKeys).noquote() << "the desktop did not take a key of the paste keystroke:" << error;
        // A later key failed, so every key still down is released and the rest of the queue is
        // dropped.
        releaseHeldKeys(QDBus::NoBlock);
        return;
    }
    m_unanswered = false;
    sendNextStep();
}

void PortalKeyInjector::sendChord(Keystroke keystroke, bool renewOnRefusal)
{
    std::vector<int> modifiers; // pressed in this order, released in reverse
    // For example, ctrlShiftV gives the steps 29 down, 42 down, 47 down, 47 up, 42 up and 29 up;
    // shiftInsert gives 42 down, 110 down, 110 up and 42 up.
    int key = kV;
    switch (keystroke) {
    case Keystroke::ctrlV: modifiers = { kLeftCtrl }; break;
    case Keystroke::ctrlShiftV: modifiers = { kLeftCtrl, kLeftShift }; break;
    case Keystroke::shiftInsert: modifiers = { kLeftShift }, key = kInsert; break;
    }
    // One key per step: the desktop's portal may take keys sent together in another order, and a
    // release taken before its press leaves the key down, repeating.
    std::vector<Step> steps;
    for (int code : modifiers)
        steps.push_back({ code, true, {} });
    steps.push_back({ key, true, {} });
    steps.push_back({ key, false, {} });
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        steps.push_back({ *it, false, {} });
    // The desktop refuses the keys of a session it ended without telling (its portal restarted).
    steps.front().refused = [this, session = m_session, keystroke, renewOnRefusal](const QString& error) {
        if (m_session != session)
            return;
        qCInfo(lcPortalKeys).noquote() << "the desktop no longer knows the remote-input session:" << error;
        // Kept so the new session's Start sends it, or so fail can tell it as not pasted.
        m_pending = keystroke;
        if (!renewOnRefusal)
            return fail(2, "NotifyKeyboardKeycode");
        // endSession finds no held keys and no steps, because onKeyAnswered has cleared both.
        endSession();
        startSession();
    };
    // After the chord still on its way.
    for (Step& step : steps)
        m_steps.push_back(std::move(step));
    // Does nothing if an earlier chord's key is still unanswered; that key's answer continues the
    // queue.
    sendNextStep();
}
