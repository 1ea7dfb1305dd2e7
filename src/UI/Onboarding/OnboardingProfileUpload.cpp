/*
 * Sends the interview answers and keeps them on disk through UnsentProfileStore until the service
 * confirms them, so the store, not this object, holds what survives a relaunch. start() takes a
 * new run number and sets the running flag. The upload's callback compares its run with the latest
 * to learn whether it still owns what is kept, clears the flag, then either records the send and
 * calls back, or stores the failure and reports it through the wizard's Ready screen or a
 * notification. failure() and saved() read the store and report nothing while a run is in flight.
 * The static texts build the sentences the Ready screen and the notification show.
 */
#include "UI/Onboarding/OnboardingProfileUpload.h"

#include "Services/NotificationClickRouter.h"
#include "Platform/Notifications.h"
#include "Services/Veskel/OnboardingAPI.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"
#include "UI/StatusMenu/TrayPresence.h"
#include "Platform/UserNotifier.h"

#include <QLoggingCategory>
#include <QPointer>

Q_DECLARE_LOGGING_CATEGORY(lcOnboarding)

OnboardingProfileUpload::OnboardingProfileUpload(std::function<bool()> showOnReady, QObject* parent)
    : QObject(parent)
    , m_showOnReady(std::move(showOnReady))
{
}

// While an upload runs, the kept answers carry only the interruption reason, so no failure is
// reported until the run ends.
std::optional<QString> OnboardingProfileUpload::failure() const
{
    if (m_running)
        return std::nullopt;
    const std::optional<UnsentProfile> kept = UnsentProfileStore::load();
    if (!kept)
        return std::nullopt;
    return kept->failure;
}

bool OnboardingProfileUpload::saved() const
{
    return !m_running && UnsentProfileStore::wasSent();
}

void OnboardingProfileUpload::start(UnsentProfile answers, std::function<void()> success)
{
    // The answers belong to the account signed in as they are sent, whatever happens meanwhile.
    answers.account = UnsentProfileStore::currentAccount();
    // Kept, on disk, before the request leaves: a quit or a kill while it is in flight leaves them
    // for the next launch, with why they may not have arrived.
    UnsentProfile inFlight = answers;
    inFlight.failure = interruptedReason();
    UnsentProfileStore::keep(inFlight);
    // Forces the stored defaults to disk now, so a kill right after this still finds the answers
    // at the next launch.
    Settings::shared().defaults().flush();
    // Each start takes a new run number, and the callback compares it with m_run. Example: runs 1
    // and 2 are both in flight; when reply 1 lands m_run is 2, so reply 1 neither clears m_running
    // nor touches the store.
    const quint64 run = ++m_run;
    m_running = true;
    // The reply may land after this object is gone. QPointer then reads null, the steps that need
    // the object are skipped, and the store update and success still run.
    QPointer<OnboardingProfileUpload> self(this);
    OnboardingAPI::uploadProfile(answers.targetRole, answers.hardSkills, answers.softSkills, answers.cvPath, std::nullopt,
        [self, run, answers, success = std::move(success)](Result<Unit, OnboardingAPI::APIError> result) {
            // A newer upload of newer answers decides what is kept.
            const bool superseded = self && run != self->m_run;
            if (self && !superseded)
                self->m_running = false;
            if (result.ok()) {
                // Only the latest run marks the answers sent, so an earlier reply cannot clear
                // answers a newer run kept; success still runs for a superseded run.
                if (!superseded)
                    UnsentProfileStore::sent(answers.account);
                if (success)
                    success();
                if (self && !superseded && self->m_onSaved)
                    self->m_onSaved();
                return;
            }
            const QString reason = result.error().description();
            qCWarning(lcOnboarding).noquote() << "Brinvo onboarding: profile upload failed: " + reason;
            // A superseded failure is only logged, leaving the store to the newer run, which
            // already kept its own answers.
            if (superseded)
                return;
            // The real reason replaces the interruption reason written before the request left.
            UnsentProfile kept = answers;
            kept.failure = reason;
            UnsentProfileStore::keep(kept);
            // When the wizard will show the failure on Ready, no notification is raised.
            if (self && self->m_showOnReady && self->m_showOnReady())
                return;
            // Withdrawn once the answers reach the service.
            UserNotifier::notify(QString::fromUtf8(kNotificationTitle), notificationBody(reason),
                QVariantMap { { QString::fromLatin1(NotificationClickRouter::actionKey),
                                  QString::fromLatin1(NotificationClickRouter::actionInterviewPrompt) },
                    { QString::fromLatin1(Notifications::tagKey), QString::fromLatin1(UnsentProfileStore::kNoticeTag) } });
        });
}

QString OnboardingProfileUpload::interruptedReason()
{
    return QStringLiteral("Brinvo was closed before the service confirmed it had them");
}

QString OnboardingProfileUpload::sentence(const QString& reason)
{
    // Example: " timed out " becomes "Timed out."; "Failed!" keeps its ending because "!" is among
    // the enders; a blank reason gets the fixed sentence.
    QString text = reason.trimmed();
    if (text.isEmpty())
        return QStringLiteral("The service did not say why.");
    text[0] = text[0].toUpper();
    static const QString enders = QStringLiteral(".!?\u2026");
    if (!enders.contains(text.back()))
        text += QLatin1Char('.');
    return text;
}

QString OnboardingProfileUpload::readyText(const QString& reason)
{
    return QStringLiteral("Your profile could not be saved, so no personal prompt was prepared yet. ") + sentence(reason)
        + QStringLiteral(" Your answers are kept: open ") + interviewPromptWay()
        + QStringLiteral(" and press Generate to send them again.");
}

QString OnboardingProfileUpload::missingText()
{
    return QStringLiteral("Your profile was not saved, so no personal prompt was prepared yet. Open ") + interviewPromptWay()
        + QStringLiteral(", add your target role and CV, and press Generate.");
}

QString OnboardingProfileUpload::interviewPromptWay()
{
    return TrayPresence::shown() ? QStringLiteral("Interview Prompt\u2026 from the tray")
                                 : QStringLiteral("Interview Prompt from Preferences \u2192 Interview");
}

QString OnboardingProfileUpload::notificationBody(const QString& reason)
{
    return QStringLiteral("Your interview profile could not be saved. ") + sentence(reason)
        + QStringLiteral(" Your answers are kept: click to open Interview Prompt and send them again.");
}
