/*
 * Runs the device sign-in and holds the account state. signIn POSTs a device name to
 * api/device/start, opens the returned verification address in the browser and polls
 * api/device/poll on a repeating timer until the request is approved, denied or expired, or 900
 * seconds pass. An approved token is saved asynchronously through Settings to the keyring, then
 * the credential change is posted and account details are fetched. isSignedIn reads only the
 * stored token, and every state change passes through setState, which posts
 * veskelAccountDidChange. m_cancellations drops start replies that arrive after a cancel, and
 * m_pollDeviceCode drops poll replies for an abandoned code. Tagged user notices let later events
 * withdraw what earlier ones said.
 */
#include "Services/Veskel/VeskelAccount.h"

#include "Foundation/Json.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"
#include "Platform/UserNotifier.h"

#include <QDesktopServices>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QSysInfo>

Q_LOGGING_CATEGORY(lcAccount, "VeskelAccount")

const QString VeskelAccount::connectionFailedMessage = QStringLiteral("Could not reach the Brinvo server. Check your connection and try again.");
const QString VeskelAccount::noAnswerMessage = QStringLiteral("The Brinvo server did not answer in time. Check your connection and try again.");
const QString VeskelAccount::serverFailedPrefix = QStringLiteral("The Brinvo server could not start the sign-in (error ");
const QString VeskelAccount::serverFailedSuffix = QStringLiteral("). Try again later.");
const QString VeskelAccount::timedOutMessage = QStringLiteral("Sign-in timed out. Try again.");
const QString VeskelAccount::deniedMessage = QStringLiteral("The sign-in request was denied.");
const QString VeskelAccount::expiredMessage = QStringLiteral("The sign-in request expired. Try again.");
const QString VeskelAccount::insecureServerMessage = QStringLiteral("The Brinvo server address must use https.");
const QString VeskelAccount::keyringSaveFailedPrefix = QStringLiteral("Could not save the sign-in to the keyring: ");
const QString VeskelAccount::keyringNoticeTag = QStringLiteral("keyring");
const QString VeskelAccount::signedOutNoticeTag = QStringLiteral("signed-out");
const QString VeskelAccount::sessionNoticeTag = QStringLiteral("session-sign-in");
const QString VeskelAccount::signInFailedNoticeTag = QStringLiteral("sign-in-failed");
const QString VeskelAccount::signInFailedTitle = QStringLiteral("Sign-in failed");
const QString VeskelAccount::certificateRefusedPrefix = QStringLiteral("The Brinvo server's certificate was refused (");
const QString VeskelAccount::certificateRefusedSuffix = QStringLiteral(
    "), so Brinvo did not connect and sent nothing. Check the server address and your network, then try again.");
const QString VeskelAccount::keyringWaitTitle = QStringLiteral("Waiting for the keyring");
const QString VeskelAccount::launchWaitMessage = QStringLiteral("Brinvo signs you in as soon as the keyring is unlocked.");
const QString VeskelAccount::launchApprovalMessage = QStringLiteral(
    "Brinvo signs you in as soon as you allow it to read its sign-in in the keyring's window.");
const QString VeskelAccount::launchSlowMessage = QStringLiteral(
    "The keyring has not answered yet. Brinvo signs you in as soon as it does.");
const QString VeskelAccount::saveWaitMessage = QStringLiteral(
    "You are signed in. Brinvo saves the sign-in as soon as the keyring answers: if it shows a window, finish "
    "there, or you will have to sign in again after you quit Brinvo.");
const QString VeskelAccount::keyringLockedTitle = QStringLiteral("Keyring not unlocked");
const QString VeskelAccount::keyringLockedMessage = QStringLiteral(
    "The keyring stayed locked, so Brinvo could not read your sign-in. Choose Sign In to unlock it and try again.");
const QString VeskelAccount::saveRefusedTitle = QStringLiteral("Sign-in not saved");
const QString VeskelAccount::saveRefusedPrefix = QStringLiteral(
    "You are signed in until you quit Brinvo; the keyring did not keep the sign-in: ");
const QString VeskelAccount::sessionOnlyTitle = QStringLiteral("Signed in until you quit");
const QString VeskelAccount::sessionOnlyMessage = QStringLiteral(
    "No keyring service is running, so Brinvo cannot remember your sign-in after you quit. GNOME Keyring, "
    "or KeePassXC with its Secret Service turned on, provides one.");
const QString VeskelAccount::forgottenTitle = QStringLiteral("Sign in again");
const QString VeskelAccount::forgottenMessage = QStringLiteral(
    "No keyring service was running, so Brinvo could not keep your sign-in after it quit. Sign in again to go "
    "on; GNOME Keyring, or KeePassXC with its Secret Service turned on, keeps it next time.");
const QString VeskelAccount::keyringRemoveFailedTitle = QStringLiteral("Signed out of Brinvo");
const QString VeskelAccount::keyringRemoveFailedPrefix = QStringLiteral("The keyring kept the saved sign-in: ");
const QString VeskelAccount::rejectedTitle = QStringLiteral("Signed out of Brinvo");
const QString VeskelAccount::rejectedMessage
    = QStringLiteral("The service no longer accepts this device's sign-in. Sign in again from Preferences → Account.");

// Adds a full stop unless the trimmed reason already ends a sentence. For example, prefix "P: "
// with reason " locked " gives "P: locked.", while "locked?" is kept as it is.
QString VeskelAccount::withReason(const QString& prefix, const QString& reason)
{
    QString text = prefix + reason.trimmed();
    if (!text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char('!')) && !text.endsWith(QLatin1Char('?')))
        text += QLatin1Char('.');
    return text;
}

namespace {

// The whole approval window, fifteen minutes, measured on the monotonic clock from the start
// reply.
constexpr double kSignInDeadlineSeconds = 900;
// Floor on the poll interval, whatever the server asks for.
constexpr double kMinimumPollInterval = 2;
// Used when the start reply carries no pollIntervalSeconds.
constexpr double kDefaultPollInterval = 3;
constexpr double kRequestTimeoutSeconds = 60;

// Every account call is a POST to the server address with its reply delivered on the main thread.
// Callers change the method or add a bearer token afterwards, and a null body sends none.
ServiceRequest accountRequest(const QString& path, const QJsonObject* body)
{
    ServiceRequest request;
    request.method = "POST";
    request.url = ServiceURL::appendingPath(Settings::shared().veskelServerURL(), path);
    request.timeoutSeconds = kRequestTimeoutSeconds;
    request.deliverOnMainThread = true;
    if (body)
        request.setJsonBody(Json::serialize(*body));
    return request;
}

// With no reply the body is empty, so the parsers fail on it the same way as on unreadable JSON.
QByteArray bodyOf(const ServiceResult& result)
{
    return result.ok() ? result.value().body : QByteArray();
}

void postCredentialChange()
{
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange));
}

} // namespace

// Created on first use and never deleted.
VeskelAccount& VeskelAccount::shared()
{
    static VeskelAccount* instance = new VeskelAccount();
    return *instance;
}

// When no opener is passed, the desktop's default handler opens addresses.
VeskelAccount::VeskelAccount(Clock& clock, UrlOpener opener, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_opener(opener ? std::move(opener) : UrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); }))
{
    // Taken from the token Settings holds at this moment; storedTokenDidLoad corrects it once the
    // keyring read finishes.
    m_state = isSignedIn() ? SignInState::signedIn() : SignInState::signedOut();
}

VeskelAccount::~VeskelAccount()
{
    cancelPolling();
}

// MARK: - Reply reading

std::optional<VeskelAccount::StartReply> VeskelAccount::parseStartReply(const QByteArray& body)
{
    const auto object = Json::parseObject(body);
    if (!object)
        return std::nullopt;
    // Both the device code and the address must be present as strings.
    const auto code = Json::string(*object, QStringLiteral("deviceCode"));
    const auto address = Json::string(*object, QStringLiteral("verificationUrl"));
    if (!code || !address)
        return std::nullopt;
    const QUrl url(*address, QUrl::StrictMode);
    // The address must parse strictly and pass the same credential-carrying test as the server
    // address. Otherwise the reply is rejected and handleStartReply fails the sign-in.
    if (address->isEmpty() || !url.isValid() || !isOpenableVerificationUrl(url))
        return std::nullopt;
    StartReply reply;
    reply.deviceCode = *code;
    reply.verificationUrl = *address;
    reply.pollInterval = Json::number(*object, QStringLiteral("pollIntervalSeconds")).value_or(kDefaultPollInterval);
    return reply;
}

// For example, 0.5 becomes 2 and 5 stays 5. NaN fails the comparison and also gives 2.
double VeskelAccount::effectivePollInterval(double requested)
{
    return requested > kMinimumPollInterval ? requested : kMinimumPollInterval;
}

bool VeskelAccount::isOpenableVerificationUrl(const QUrl& url)
{
    return ServiceURL::mayCarryCredential(url);
}

// Anything unrecognised returns the default-constructed decision: unreadable JSON, no status,
// "approved" without a non-empty token, or any other status.
VeskelAccount::PollDecision VeskelAccount::parsePollReply(const QByteArray& body)
{
    PollDecision decision;
    const auto object = Json::parseObject(body);
    if (!object)
        return decision;
    const auto status = Json::string(*object, QStringLiteral("status"));
    if (!status)
        return decision;
    if (*status == QLatin1String("approved")) {
        const auto token = Json::string(*object, QStringLiteral("token"));
        if (token && !token->isEmpty()) {
            decision.kind = PollDecision::Kind::approved;
            decision.token = *token;
        }
    } else if (*status == QLatin1String("denied")) {
        decision.kind = PollDecision::Kind::denied;
    } else if (*status == QLatin1String("expired") || *status == QLatin1String("claimed")
        || *status == QLatin1String("unknown")) {
        decision.kind = PollDecision::Kind::expired;
    }
    return decision;
}

std::optional<VeskelAccount::AccountInfo> VeskelAccount::parseAccountInfo(const QByteArray& body)
{
    const auto object = Json::parseObject(body);
    if (!object)
        return std::nullopt;
    // Email is the only required field; name defaults to empty and isAdmin to false.
    const auto email = Json::string(*object, QStringLiteral("email"));
    if (!email)
        return std::nullopt;
    AccountInfo info;
    info.email = *email;
    info.name = Json::string(*object, QStringLiteral("name")).value_or(QString());
    info.isAdmin = Json::boolean(*object, QStringLiteral("isAdmin")).value_or(false);
    return info;
}

QString VeskelAccount::deviceName()
{
    const QString host = QSysInfo::machineHostName().trimmed();
    // Falls back to the word Linux when the host name is blank.
    return QStringLiteral("Brinvo on ") + (host.isEmpty() ? QStringLiteral("Linux") : host);
}

// MARK: - State

bool VeskelAccount::isSignedIn() const
{
    // The device token in Settings is the only source for this answer; no other state is
    // consulted.
    return !Settings::shared().veskelDeviceToken().isEmpty();
}

void VeskelAccount::storedTokenDidLoad()
{
    using Kind = SignInState::Kind;
    // Only settled states are corrected, so a pending approval or a shown failure is not replaced
    // by a keyring load.
    if (m_state.kind != Kind::signedIn && m_state.kind != Kind::signedOut)
        return;
    const bool signedIn = isSignedIn();
    // State is set, and the change posted, only when the loaded token disagrees with the current
    // state.
    if (signedIn != (m_state.kind == Kind::signedIn))
        setState(signedIn ? SignInState::signedIn() : SignInState::signedOut());
}

const QString& VeskelAccount::launchWaitText(SecretStore::Wait wait)
{
    switch (wait) {
    case SecretStore::Wait::unlock: return launchWaitMessage;
    case SecretStore::Wait::approval: return launchApprovalMessage;
    case SecretStore::Wait::answer: break;
    }
    // Wait::answer and any value outside the enum both fall through to the slow-keyring text.
    return launchSlowMessage;
}

// Settings calls back in three ways: when the token has loaded, when the keyring is still waiting
// on a prompt or a slow answer, and when its unlock prompt was cancelled.
void VeskelAccount::loadStoredSignIn(std::function<void()> onLoaded)
{
    QPointer<VeskelAccount> self(this);
    Settings::shared().loadVeskelDeviceToken([self, onLoaded] {
        // Withdrawn before the self check, so the wait notice goes away even if the account object
        // is gone.
        UserNotifier::withdraw(keyringNoticeTag); // a wait told meanwhile is over
        if (!self)
            return;
        self->storedTokenDidLoad();
        // No token now, while the last run held its sign-in in memory only: the quit forgot it.
        // The flag is cleared at once so the next launch does not say this again.
        if (!self->isSignedIn() && Settings::shared().signInHeldForSessionOnly()) {
            self->m_signInForgotten = true;
            rememberSessionOnly(false); // told at this launch only
            self->tell(signedOutNoticeTag, forgottenTitle, forgottenMessage);
            NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
        }
        if (onLoaded)
            onLoaded();
    }, [] {
        // The keyring answers this read later (its prompt is still open, or it is slow).
        UserNotifier::notifyTagged(keyringNoticeTag, keyringWaitTitle, launchWaitText(Settings::shared().keyringWait()),
            UserNotifier::Lifetime::untilQuit);
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
    }, [] {
        // The unlock prompt was cancelled: Sign In reads again.
        UserNotifier::notifyTagged(keyringNoticeTag, keyringLockedTitle, keyringLockedMessage, UserNotifier::Lifetime::untilQuit);
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
    });
}

void VeskelAccount::rememberSessionOnly(bool sessionOnly)
{
    // Written only when the value changes.
    if (Settings::shared().signInHeldForSessionOnly() != sessionOnly)
        Settings::shared().setSignInHeldForSessionOnly(sessionOnly);
}

void VeskelAccount::tell(const QString& tag, const QString& title, const QString& body)
{
    // When m_notifier is set it gets the title and body instead, and the tag is not used.
    if (m_notifier)
        return m_notifier(title, body);
    // A later run could not withdraw it once it no longer holds.
    UserNotifier::notifyTagged(tag, title, body, UserNotifier::Lifetime::untilQuit);
}

void VeskelAccount::failSignIn(const QString& message)
{
    setState(SignInState::failed(message));
    tell(signInFailedNoticeTag, signInFailedTitle, message);
}

void VeskelAccount::setState(SignInState state)
{
    // Any signed-in state clears the forgotten flag and withdraws the signed-out notice. Every
    // call posts veskelAccountDidChange, even when the kind is unchanged.
    m_state = std::move(state);
    if (m_state.kind == SignInState::Kind::signedIn) {
        m_signInForgotten = false;
        UserNotifier::withdraw(signedOutNoticeTag); // what they said no longer holds
    }
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
}

void VeskelAccount::startPolling(double interval)
{
    // Cancelled first so only one repeating poll timer exists at a time.
    if (m_pollTimer)
        m_pollTimer->cancel();
    QPointer<VeskelAccount> self(this);
    m_pollTimer = m_clock.scheduleRepeating(interval, this, [self] {
        if (self)
            self->pollOnce();
    });
}

void VeskelAccount::cancelPolling()
{
    // Clearing the device code is what makes pollOnce and handlePollReply ignore anything still in
    // flight.
    if (m_pollTimer)
        m_pollTimer->cancel();
    m_pollTimer.reset();
    m_pollDeviceCode.reset();
    m_pollDeadline.reset();
}

QString VeskelAccount::noReplyMessage(const ServiceError& error)
{
    if (error.certificateRefused) {
        // The first letter is lowered so the reason reads inside the sentence: "Unknown issuer"
        // becomes "…refused (unknown issuer), so…".
        QString reasons = error.message;
        if (!reasons.isEmpty())
            reasons[0] = reasons[0].toLower();
        return certificateRefusedPrefix + reasons + certificateRefusedSuffix;
    }
    if (error.kind == ServiceError::Kind::replyTooLarge)
        return error.message;
    // A too-large reply shows the session's own message; a timeout and every other failure use the
    // fixed texts.
    return error.kind == ServiceError::Kind::timedOut ? noAnswerMessage : connectionFailedMessage;
}

void VeskelAccount::handleStartReply(bool ok, const QByteArray& body, const QString& failureMessage)
{
    const auto reply = ok ? parseStartReply(body) : std::nullopt;
    if (!reply) {
        failSignIn(failureMessage);
        return;
    }
    // The code and deadline are recorded before polling starts, since pollOnce needs both.
    m_pollDeviceCode = reply->deviceCode;
    m_pollDeadline = m_clock.monotonicNow() + kSignInDeadlineSeconds;
    // The state carries the address, so the user can still open it when the browser call below
    // fails; that failure is only logged.
    setState(SignInState::waitingForApproval(reply->verificationUrl));
    if (!m_opener(QUrl(reply->verificationUrl, QUrl::StrictMode)))
        qCWarning(lcAccount) << "could not open the sign-in page in the browser";
    startPolling(effectivePollInterval(reply->pollInterval));
}

// MARK: - Requests

void VeskelAccount::signIn()
{
    // While the keyring is locked, Sign In reads the stored token again instead of starting a new
    // device sign-in. A token found that way signs in through storedTokenDidLoad.
    if (Settings::shared().deviceTokenState() == Settings::DeviceTokenState::keyringLocked) {
        QPointer<VeskelAccount> self(this);
        const auto changed = [self] {
            if (self)
                NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
        };
        Settings::shared().loadVeskelDeviceToken([self] {
            if (!self)
                return;
            UserNotifier::withdraw(keyringNoticeTag);
            self->storedTokenDidLoad();
            NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
        }, changed, changed);
        // Posted at once so views show that the keyring is being read again.
        changed(); // reading again
        return;
    }
    // Any earlier attempt's polling stops before a new start, so an old code cannot complete this
    // sign-in.
    cancelPolling();
    UserNotifier::withdraw(signInFailedNoticeTag);
    // The poll reply carries the device token: it travels only over https or to this computer.
    if (!ServiceURL::mayCarryCredential(Settings::shared().veskelServerURL())) {
        failSignIn(insecureServerMessage);
        return;
    }
    const QJsonObject body { { QStringLiteral("deviceName"), deviceName() } };
    // Snapshot of the cancel count. A reply that finds it changed belongs to a cancelled attempt
    // and is dropped, without touching m_startsInFlight, which cancelSignIn already reset.
    const quint64 cancellations = m_cancellations;
    ++m_startsInFlight;
    QPointer<VeskelAccount> self(this);
    ServiceSession::shared().send(accountRequest(QStringLiteral("api/device/start"), &body),
        [self, cancellations](const ServiceResult& result) {
            if (!self || self->m_cancellations != cancellations)
                return;
            --self->m_startsInFlight;
            // No reply gives a transport message. A success status uses the connection text, shown
            // only if the body fails to parse. Any other status names its code, for example 503
            // gives "…(error 503). Try again later.".
            const QString failure = !result.ok() ? noReplyMessage(result.error())
                : result.value().isSuccess()     ? connectionFailedMessage
                                                 : serverFailedPrefix + QString::number(result.value().statusCode) + serverFailedSuffix;
            self->handleStartReply(result.ok(), bodyOf(result), failure);
        });
}

void VeskelAccount::cancelSignIn()
{
    // Returns without posting a change when no start is pending, no code is being polled and no
    // approval is awaited.
    if (m_startsInFlight == 0 && !m_pollDeviceCode && m_state.kind != SignInState::Kind::waitingForApproval)
        return;
    ++m_cancellations;
    m_startsInFlight = 0;
    cancelPolling();
    // Goes back to whatever the stored token says, so cancelling a new sign-in while signed in
    // keeps the user signed in.
    setState(isSignedIn() ? SignInState::signedIn() : SignInState::signedOut());
}

void VeskelAccount::pollOnce()
{
    if (!m_pollDeviceCode)
        return;
    // The deadline is checked before each request, so a late timer tick fails the sign-in rather
    // than polling again.
    if (m_pollDeadline && m_clock.monotonicNow() > *m_pollDeadline) {
        cancelPolling();
        failSignIn(timedOutMessage);
        return;
    }
    // The code is copied into the callback so the reply can be matched to the attempt that sent
    // it.
    const QString code = *m_pollDeviceCode;
    const QJsonObject body { { QStringLiteral("deviceCode"), code } };
    QPointer<VeskelAccount> self(this);
    ServiceSession::shared().send(accountRequest(QStringLiteral("api/device/poll"), &body),
        [self, code](const ServiceResult& result) {
            if (self)
                self->handlePollReply(code, result.ok(), bodyOf(result));
        });
}

void VeskelAccount::handlePollReply(const QString& sentCode, bool ok, const QByteArray& body)
{
    // Drops replies for a code that was cancelled or replaced since the request went out.
    if (!m_pollDeviceCode || *m_pollDeviceCode != sentCode)
        return;
    // A failed request is read as an empty body, so a network error is treated like an unreadable
    // reply.
    const PollDecision decision = parsePollReply(ok ? body : QByteArray());
    switch (decision.kind) {
    case PollDecision::Kind::keepPolling:
        return;
    case PollDecision::Kind::approved:
        // Polling stops before the token is stored, so a later tick cannot send the used code
        // again.
        cancelPolling();
        storeApprovedToken(decision.token);
        return;
    case PollDecision::Kind::denied:
        cancelPolling();
        failSignIn(deniedMessage);
        return;
    case PollDecision::Kind::expired:
        cancelPolling();
        failSignIn(expiredMessage);
        return;
    }
}

void VeskelAccount::storeApprovedToken(const QString& token)
{
    QPointer<VeskelAccount> self(this);
    Settings::shared().setVeskelDeviceTokenAsync(token, [self](const SecretStore::Status& status) {
        if (!self)
            return;
        // With no keyring service the token is held in memory for this run: the user is still
        // signed in and is told that a quit forgets it. Any other failure ends the sign-in.
        if (SecretStore::isNoService(status)) {
            // Held in memory for this run: signed in, and told that a quit forgets it.
            self->tell(sessionNoticeTag, sessionOnlyTitle, sessionOnlyMessage);
        } else if (!status.ok()) {
            self->failSignIn(keyringSaveFailedPrefix + status.error());
            return;
        }
        self->m_signInForgotten = false;
        // Recorded so the next launch can tell the user that the in-memory sign-in was lost.
        rememberSessionOnly(SecretStore::isNoService(status));
        if (Settings::shared().isDeviceTokenSavePending()) {
            // A quit before the keyring answers (its unlock or first-creation window) loses the
            // sign-in: said until the save settles.
            UserNotifier::notifyTagged(keyringNoticeTag, keyringWaitTitle, saveWaitMessage, UserNotifier::Lifetime::untilQuit);
            // The wait notice stays until the save settles; a refused save is then reported under
            // the session tag.
            Settings::shared().whenDeviceTokenSaveSettled([](const SecretStore::Status& saved) {
                UserNotifier::withdraw(keyringNoticeTag);
                if (!saved.ok())
                    UserNotifier::notifyTagged(sessionNoticeTag, saveRefusedTitle, withReason(saveRefusedPrefix, saved.error()),
                        UserNotifier::Lifetime::untilQuit);
            });
        } else {
            UserNotifier::withdraw(keyringNoticeTag); // a wait told at launch no longer holds
        }
        // The credential change is announced before anything is sent with the new token, so the
        // cancellation of older requests it triggers spares the account and cache refreshes below.
        postCredentialChange();
        self->setState(SignInState::signedIn());
        // Account details are fetched only after the credential change has been posted, so the
        // change does not cancel this request.
        self->refreshAccountInfo();
    });
}

void VeskelAccount::refreshAccountInfo(AccountCompletion completion)
{
    const QString token = Settings::shared().veskelDeviceToken();
    // Without a token the completion runs at once with no details and nothing is sent.
    if (token.isEmpty()) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    ServiceRequest request = accountRequest(QStringLiteral("api/device/me"), nullptr);
    // The account helper builds a POST; this call changes it to a GET carrying the token.
    request.method = "GET";
    request.bearerToken = token;
    QPointer<VeskelAccount> self(this);
    ServiceSession::shared().send(std::move(request), [self, completion](const ServiceResult& result) {
        if (!self)
            return;
        // A 401 means the server no longer accepts this token, so the device is signed out and the
        // completion gets no details.
        if (result.ok() && result.value().statusCode == 401) {
            self->credentialRejected();
            if (completion)
                completion(std::nullopt);
            return;
        }
        // Details are kept only when a body parses; after any other failure the completion still
        // gets the last details held, possibly from an earlier call.
        if (const auto info = parseAccountInfo(bodyOf(result))) {
            self->m_accountInfo = info;
            NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
        } else if (!result.ok()) {
            qCInfo(lcAccount) << "account information not loaded:" << result.error().message;
        }
        if (completion)
            completion(self->m_accountInfo);
    });
}

void VeskelAccount::credentialRejected()
{
    // Told once: the refusals of other requests made with the same token find it gone.
    if (dropRejectedCredential())
        tell(signedOutNoticeTag, rejectedTitle, rejectedMessage);
}

bool VeskelAccount::dropRejectedCredential()
{
    // The false return for an account already signed out is what lets credentialRejected tell the
    // user only once.
    if (!isSignedIn())
        return false;
    // Cleared with no completion, so a keyring error here is not reported.
    Settings::shared().setVeskelDeviceTokenAsync(QString());
    rememberSessionOnly(false);
    UserNotifier::withdraw(sessionNoticeTag); // no longer signed in at all
    m_accountInfo.reset();
    setState(SignInState::signedOut());
    postCredentialChange();
    return true;
}

void VeskelAccount::tokenRejected(const QString& token)
{
    // A refusal of an earlier sign-in's token leaves a newer one alone.
    if (!token.isEmpty() && token == Settings::shared().veskelDeviceToken())
        credentialRejected();
}

void VeskelAccount::signOut()
{
    const QString token = Settings::shared().veskelDeviceToken();
    if (!token.isEmpty()) {
        ServiceRequest request = accountRequest(QStringLiteral("api/device/signout"), nullptr);
        request.bearerToken = token;
        // Survives the credential change posted at the end of this method, so the server still
        // hears about the sign-out. Its reply is ignored, so it need not come back on the main
        // thread.
        request.survivesCredentialChange = true;
        request.deliverOnMainThread = false;
        ServiceSession::shared().send(std::move(request), [](const ServiceResult&) { });
    }
    // Signed out in memory at once; the keyring answers later.
    QPointer<VeskelAccount> self(this);
    // The token is cleared in memory at once; if the keyring then fails to remove it, the user is
    // told that it was kept.
    Settings::shared().setVeskelDeviceTokenAsync(QString(), [self](const SecretStore::Status& status) {
        if (self && !status.ok())
            self->tell(signedOutNoticeTag, keyringRemoveFailedTitle, withReason(keyringRemoveFailedPrefix, status.error()));
    });
    rememberSessionOnly(false);
    UserNotifier::withdraw(sessionNoticeTag); // no longer signed in at all
    m_accountInfo.reset();
    // Stops any sign-in still polling, so its approval cannot sign the user back in.
    cancelPolling();
    setState(SignInState::signedOut());
    // Posted last, after the in-memory state is signed out, so listeners that react to the change
    // see the final state.
    postCredentialChange();
}
