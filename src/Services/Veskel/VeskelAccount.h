#pragma once

#include "Foundation/Clock.h"
#include "Utilities/SecretStore.h"
#include "Services/Http/ServiceRequest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The program's one account object: signs the device in through the browser-approved device flow,
// keeps the device token in the settings, loads the account information and signs out. Every
// change of state posts "veskelAccountDidChange"; every credential change also posts
// "com.tamblix.apiKeyDidChange". Used on the main thread only.
class VeskelAccount : public QObject {
    Q_OBJECT
public:
    struct SignInState {
        enum class Kind { waitingForApproval, failed, signedOut, signedIn };
        Kind kind = Kind::signedOut;
        QString text; // the verification address, or the failure message

        static SignInState waitingForApproval(const QString& verificationUrl) { return { Kind::waitingForApproval, verificationUrl }; }
        static SignInState failed(const QString& message) { return { Kind::failed, message }; }
        static SignInState signedOut() { return { Kind::signedOut, {} }; }
        static SignInState signedIn() { return { Kind::signedIn, {} }; }

        bool operator==(const SignInState& o) const { return kind == o.kind && text == o.text; }
    };

    struct AccountInfo {
        QString email;
        QString name; // empty when the service sent none
        bool isAdmin = false;
        bool operator==(const AccountInfo&) const = default;
    };

    // Opens an address in the user's browser; answers whether it could.
    using UrlOpener = std::function<bool(const QUrl&)>;
    // Shows the user a notification (title, body).
    using Notifier = std::function<void(const QString&, const QString&)>;
    using AccountCompletion = std::function<void(std::optional<AccountInfo>)>;

    static VeskelAccount& shared();

    // Tests build their own instance with a manual clock and a capturing opener.
    explicit VeskelAccount(Clock& clock = Clock::shared(), UrlOpener opener = {}, QObject* parent = nullptr);
    ~VeskelAccount() override;

    // Replaces the notification poster (tests); an empty one restores the desktop's notices.
    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }

    const SignInState& state() const { return m_state; }
    const std::optional<AccountInfo>& accountInfo() const { return m_accountInfo; }
    // True exactly when a device token is stored, whatever the state.
    bool isSignedIn() const;

    // When the keyring stayed locked at the last read, first reads the stored sign-in again (the
    // unlock prompt comes back); otherwise starts the browser sign-in.
    void signIn();
    // Drops a sign-in that is starting or waits for approval: no further request of it is sent,
    // and the state becomes signed out. Anything else is left as it is.
    void cancelSignIn();
    void signOut();
    // The service refused the device token (a 401): signed out, as a refused account request does,
    // and the user is told. Nothing happens when no token is stored.
    void credentialRejected();
    // The same for a caller that tells the user itself, with what else it has to say: true when
    // this refusal signed out, false (nothing done) when no token was stored.
    bool dropRejectedCredential();
    // A request sent with token was answered 401: credentialRejected() while that token is stored.
    void tokenRejected(const QString& token);
    // Takes up the stored token once the settings have read it: signed in or out accordingly,
    // unless an attempt is under way or has failed.
    void storedTokenDidLoad();
    // Reads the stored sign-in at launch and takes it up (storedTokenDidLoad), then runs onLoaded
    // on the main thread. What the keyring makes it wait for, or that it stayed locked, is told in
    // one notice that each later one replaces and that goes once the sign-in is read; a sign-in
    // that an earlier run held without a keyring and so lost at its quit is told once.
    void loadStoredSignIn(std::function<void()> onLoaded = {});
    // This launch found no sign-in where the last run held one without a keyring service to keep it.
    bool wasSignInForgotten() const { return m_signInForgotten; }
    // The sentence that tells what the read in wait waits for, notice and wizard alike.
    static const QString& launchWaitText(SecretStore::Wait wait);
    // Without a stored token the completion runs at once, before this returns; otherwise on the
    // main thread once the reply has been handled.
    void refreshAccountInfo(AccountCompletion completion = {});

    // Reply reading, separate from the transport.
    struct StartReply {
        QString deviceCode;
        QString verificationUrl;
        double pollInterval = 3; // seconds, as the service sent it (3 when absent)
    };
    static std::optional<StartReply> parseStartReply(const QByteArray& body);
    // The interval the poll timer runs at: the service's, but never under 2 seconds.
    static double effectivePollInterval(double requested);
    // Only https, or http on a loopback host, is opened.
    static bool isOpenableVerificationUrl(const QUrl& url);

    struct PollDecision {
        enum class Kind { keepPolling, approved, denied, expired };
        Kind kind = Kind::keepPolling;
        QString token; // with approved
    };
    static PollDecision parsePollReply(const QByteArray& body);
    static std::optional<AccountInfo> parseAccountInfo(const QByteArray& body);

    static QString deviceName();

    // What the user is told of a request that got no reply: for a time-out, that the server did
    // not answer in time; otherwise, that it could not be reached.
    // A refused certificate is told as such, with the reasons.
    static QString noReplyMessage(const ServiceError& error);
    static const QString connectionFailedMessage;
    static const QString noAnswerMessage;
    // A start request the server answered with an error status: prefix, the status, suffix.
    static const QString serverFailedPrefix;
    static const QString serverFailedSuffix;
    static const QString timedOutMessage;
    static const QString deniedMessage;
    static const QString expiredMessage;
    static const QString insecureServerMessage;
    static const QString keyringSaveFailedPrefix; // followed by the keyring's reason
    // The notices about the keyring share one tag: each replaces the one before, and it is
    // withdrawn once the keyring has the sign-in (or gave it).
    static const QString keyringNoticeTag;
    // The notices that say Brinvo is not signed in share one tag, withdrawn once it is signed in
    // again; those that say the sign-in lasts only until the quit share another, withdrawn at a
    // sign-out. Every notice of the account, the keyring's too, goes at the quit: a later run
    // could not withdraw it.
    static const QString signedOutNoticeTag;
    static const QString sessionNoticeTag;
    static const QString keyringWaitTitle;
    static const QString launchWaitMessage; // the stored sign-in waits for the unlock
    static const QString launchApprovalMessage; // for the user's approval of the access
    static const QString launchSlowMessage; // for a keyring that has not answered yet
    static const QString saveWaitMessage;   // a new sign-in waits to be saved
    static const QString keyringLockedTitle;
    static const QString keyringLockedMessage;
    static const QString saveRefusedTitle;
    static const QString saveRefusedPrefix; // followed by the keyring's reason
    // A notice's text from its prefix and the keyring's reason, ended as a sentence.
    static QString withReason(const QString& prefix, const QString& reason);
    // Told when no keyring service runs: the sign-in holds until the program quits.
    static const QString sessionOnlyTitle;
    static const QString sessionOnlyMessage;
    // Told at a launch that lost the sign-in an earlier run held without a keyring.
    static const QString forgottenTitle;
    static const QString forgottenMessage;
    static const QString keyringRemoveFailedTitle;
    static const QString keyringRemoveFailedPrefix;
    static const QString rejectedTitle;
    static const QString rejectedMessage;
    // Every sign-in that fails is told in a notice with its message (the menu's Sign In shows no
    // state); the next attempt withdraws it.
    static const QString signInFailedNoticeTag;
    static const QString signInFailedTitle;
    static const QString certificateRefusedPrefix; // followed by the reasons
    static const QString certificateRefusedSuffix;

private:
    void setState(SignInState state);
    // The attempt ends as failed with message, told in the sign-in notice.
    void failSignIn(const QString& message);
    // Shows a notice through the test's notifier when one is set, else on the desktop under tag.
    void tell(const QString& tag, const QString& title, const QString& body);
    void startPolling(double interval);
    void pollOnce();
    void cancelPolling();
    void handleStartReply(bool ok, const QByteArray& body, const QString& failureMessage);
    void handlePollReply(const QString& sentCode, bool ok, const QByteArray& body);
    void storeApprovedToken(const QString& token);
    // Keeps, for the next launch, whether the sign-in now held lives only until the quit.
    static void rememberSessionOnly(bool sessionOnly);

    Clock& m_clock;
    UrlOpener m_opener;
    Notifier m_notifier;
    SignInState m_state;
    std::optional<AccountInfo> m_accountInfo;
    Timer m_pollTimer;
    std::optional<QString> m_pollDeviceCode;
    std::optional<double> m_pollDeadline;
    quint64 m_cancellations = 0; // a start reply sent before the latest cancelSignIn() is dropped
    int m_startsInFlight = 0;
    bool m_signInForgotten = false;
};
