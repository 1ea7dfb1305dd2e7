/*
 * Turns the monitor's reports of recording processes into at most one detection and one end per
 * session. start builds a monitor and queues each report onto m_context for
 * handleMicProcessesChanged, and a generation counter drops reports from a monitor already
 * stopped. A report with classified processes opens a session and arms the debounce timer, whose
 * evaluateSession consults the prompt policy and then resolveDetection. An empty report arms the
 * session-end timer.
 */
#include "Services/MeetingDetection/MeetingDetector.h"

#include "Services/MeetingDetection/AudioServerSupport.h"
#include "Services/MeetingDetection/BrowserWindowTitleReader.h"
#include "Services/MeetingDetection/MeetingAppClassifier.h"
#include "Services/MeetingDetection/MeetingPromptPolicy.h"
#include "Services/MeetingDetection/MicUsageMonitor.h"
#include "Utilities/Settings.h"

#include <QLoggingCategory>


Q_LOGGING_CATEGORY(lcDetector, "MeetingDetector")

namespace {

using Kind = MeetingAppClassifier::Classification::Kind;

// These helpers read the shared settings at each call, so a changed setting applies at the next
// evaluation without a restart.
bool detectionEnabled()
{
    return Settings::shared().meetingDetectionEnabled();
}

std::optional<double> snoozeUntil()
{
    return Settings::shared().meetingPromptSnoozeUntil();
}

void setSnoozeUntil(double seconds)
{
    Settings::shared().setMeetingPromptSnoozeUntil(seconds);
}

int snoozeMinutes()
{
    return Settings::shared().meetingPromptSnoozeMinutes();
}

QString joinedIDs(const QList<MicAudioProcess>& processes)
{
    QStringList ids;
    for (const MicAudioProcess& p : processes)
        ids.append(p.bundleID);
    return ids.join(QLatin1Char(','));
}

int bit(bool b)
{
    return b ? 1 : 0;
}

} // namespace

MeetingDetector& MeetingDetector::shared()
{
    static MeetingDetector detector;
    return detector;
}

MeetingDetector::MeetingDetector(
    std::shared_ptr<BrowserWindowTitleReading> titleReader, Clock& clock, MonitorFactory monitorFactory)
    : m_titleReader(titleReader ? std::move(titleReader) : std::make_shared<BrowserWindowTitleReader>())
    , m_clock(clock)
    , m_monitorFactory(std::move(monitorFactory))
{
    // An empty factory is replaced with one that builds the audio-server monitor polling every 30
    // s.
    if (!m_monitorFactory)
        m_monitorFactory = [] { return std::make_unique<MicUsageMonitor>(pollIntervalSeconds); };
}

MeetingDetector::~MeetingDetector()
{
    stop();
}

bool MeetingDetector::isSupported()
{
    return AudioServerSupport::shared().isSupported();
}

void MeetingDetector::start()
{
    // Does nothing while detection is off or a monitor already runs, so repeated calls keep a
    // single monitor.
    if (!detectionEnabled() || m_monitor)
        return;
    m_monitor = m_monitorFactory();
    if (!m_monitor)
        return;
    // Each started monitor gets a new generation. Its handler keeps that number, so its reports
    // are dropped once stop has moved the counter on.
    const quint64 generation = ++m_monitorGeneration;
    m_monitor->setOnChange([this, generation](const QList<MicAudioProcess>& processes) {
        // Called on the monitor's thread; reports of a monitor already stopped are dropped.
        QMetaObject::invokeMethod(&m_context, [this, generation, processes] {
            if (generation == m_monitorGeneration && m_monitor)
                handleMicProcessesChanged(processes);
        }, Qt::QueuedConnection);
    });
    m_monitor->start();
}

void MeetingDetector::stop()
{
    if (m_monitor) {
        m_monitor->stop();
        m_monitor.reset();
    }
    // Counted up even with no monitor, so reports already queued from the last monitor are
    // dropped.
    ++m_monitorGeneration;
    cancel(m_debounce);
    cancel(m_sessionEnd);
    // Closing the session here sends no onMeetingEnded.
    m_sessionActive = false;
    m_promptedThisSession = false;
}

void MeetingDetector::snooze()
{
    // Snooze ends at now plus the configured minutes: with 15 minutes at now = 1000 it ends at
    // 1900.
    setSnoozeUntil(m_clock.now() + double(snoozeMinutes()) * 60.0);
}

void MeetingDetector::settingsDidChange()
{
    if (detectionEnabled()) {
        start();
        return;
    }
    stop();
    // onMeetingEnded fires on every disable, whether or not a session was open.
    if (onMeetingEnded)
        onMeetingEnded();
}

void MeetingDetector::cancel(Timer& timer)
{
    // An empty Timer means nothing is pending. scheduleSessionEndIfNeeded relies on that to tell
    // whether an end is already scheduled.
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

void MeetingDetector::handleMicProcessesChanged(const QList<MicAudioProcess>& processes)
{
    QList<MicAudioProcess> interesting;
    for (const MicAudioProcess& p : processes) {
        if (MeetingAppClassifier::classify(p.bundleID).kind != Kind::notMeeting)
            interesting.append(p);
    }
    qCInfo(lcDetector).noquote() << QStringLiteral("mic processes=%1 interesting=%2")
                                        .arg(joinedIDs(processes), joinedIDs(interesting));
    // Stored before branching, so a later evaluation or session-end check sees the latest list.
    m_lastInterestingProcesses = interesting;

    if (interesting.isEmpty()) {
        scheduleSessionEndIfNeeded();
        return;
    }
    // Any interesting process cancels a pending end, so a gap shorter than 10 s keeps the session
    // open.
    cancel(m_sessionEnd);
    if (m_sessionActive)
        return; // an open session is never evaluated again
    // A new session starts unprompted. The evaluation runs 2.5 s later on whatever list is stored
    // by then.
    m_sessionActive = true;
    m_promptedThisSession = false;
    scheduleDebouncedEvaluation();
}

void MeetingDetector::scheduleDebouncedEvaluation()
{
    cancel(m_debounce);
    m_debounce = m_clock.schedule(debounceSeconds, &m_context, [this] { evaluateSession(); });
}

void MeetingDetector::evaluateSession()
{
    m_debounce.reset();
    // Skips when the session closed or the list went empty during the wait.
    if (!m_sessionActive || m_lastInterestingProcesses.isEmpty()) {
        qCInfo(lcDetector).noquote() << QStringLiteral("evaluate skipped (sessionActive=%1, count=%2)")
                                            .arg(bit(m_sessionActive))
                                            .arg(m_lastInterestingProcesses.size());
        return;
    }
    const bool enabled = detectionEnabled();
    const bool idle = !voicePipelineIdle || voicePipelineIdle();
    const double now = m_clock.now();
    const std::optional<double> until = snoozeUntil();
    if (!MeetingPromptPolicy::shouldPrompt(enabled, idle, m_promptedThisSession, now, until)) {
        qCInfo(lcDetector).noquote() << QStringLiteral("policy said no (enabled=%1 idle=%2 prompted=%3 snoozed=%4)")
                                            .arg(bit(enabled))
                                            .arg(bit(idle))
                                            .arg(bit(m_promptedThisSession))
                                            .arg(bit(MeetingPromptPolicy::isSnoozed(now, until)));
        return;
    }
    const std::optional<Detection> detection = resolveDetection();
    if (!detection) {
        qCInfo(lcDetector) << "no detection resolved (browser without meeting title?)";
        return;
    }
    qCInfo(lcDetector).noquote() << QStringLiteral("MEETING DETECTED platform=%1").arg(detection->platformName);
    // Set only on a resolved detection. A policy refusal or an unresolved browser leaves the
    // session unprompted, yet it is not evaluated again until a new session opens.
    m_promptedThisSession = true;
    if (onMeetingDetected)
        onMeetingDetected(*detection);
}

std::optional<MeetingDetector::Detection> MeetingDetector::resolveDetection()
{
    QList<MeetingAppClassifier::BrowserFamily> browsers;
    // Processes are checked in list order, and the first application match returns at once, before
    // any browser titles are read. Browser families are collected without duplicates.
    for (const MicAudioProcess& p : m_lastInterestingProcesses) {
        const MeetingAppClassifier::Classification c = MeetingAppClassifier::classify(p.bundleID);
        if (c.kind == Kind::nativeApp)
            return Detection { c.platformName };
        if (c.kind == Kind::browser && !browsers.contains(c.family))
            browsers.append(c.family);
    }
    // A browser whose titles cannot be read at all (no X11 window, e.g. a Wayland-native browser)
    // counts as a meeting, as the first such browser.
    std::optional<QString> unreadable;
    // With families A then B, where A cannot be read and B shows a meeting title, B is reported.
    // Had B shown no meeting title, A would be reported.
    for (const MeetingAppClassifier::BrowserFamily& family : browsers) {
        const std::optional<QStringList> titles = m_titleReader->windowTitles(family.mainBundleID);
        qCDebug(lcDetector).noquote() << QStringLiteral("titles for %1: %2")
                                             .arg(family.mainBundleID,
                                                 titles ? titles->join(QStringLiteral(" | ")) : QStringLiteral("<nil>"));
        if (titles && MeetingAppClassifier::anyTitleSuggestsMeeting(*titles))
            return Detection { family.displayName };
        if (!titles && !unreadable)
            unreadable = family.displayName;
    }
    if (unreadable)
        return Detection { *unreadable };
    return std::nullopt;
}

void MeetingDetector::scheduleSessionEndIfNeeded()
{
    // A pending end is not restarted, so the 10 s count from the first empty report. Nothing is
    // scheduled without an open session.
    if (!m_sessionActive || m_sessionEnd)
        return;
    m_sessionEnd = m_clock.schedule(sessionEndSeconds, &m_context, [this] {
        m_sessionEnd.reset();
        if (!m_lastInterestingProcesses.isEmpty())
            return;
        m_sessionActive = false;
        m_promptedThisSession = false;
        // Ending cancels any pending evaluation, so no detection follows the end.
        cancel(m_debounce);
        if (onMeetingEnded)
            onMeetingEnded();
    });
}
