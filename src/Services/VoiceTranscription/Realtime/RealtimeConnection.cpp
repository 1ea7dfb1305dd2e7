/*
 * Chooses and opens the route to the realtime service: a proxy address with the device token,
 * reuse of a held direct session, or a newly minted one. connectStep is the entry point. Mint
 * results are posted back to the queue through onQueue, guarded by the host's lifetime. While a
 * direct session is held, a repeating heartbeat reports usage totals and pending transcripts, and
 * removes the reported ones when it succeeds. clearDirectSession ends the session with a final
 * report and resets the totals and the pending uploads.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeConnection.h"

#include "Foundation/Json.h"
#include "Foundation/SerialQueue.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QJsonArray>

#include <utility>

namespace {

// Caps the transcript messages in one heartbeat or end body; the rest wait for a later heartbeat.
constexpr int maxMessagesPerRequest = 200;

bool isWebSocketAddress(const QUrl& url)
{
    // Only ws or wss addresses that have a host pass.
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("ws") || url.scheme() == QLatin1String("wss"));
}

// A socket address as the log shows it: without query (it may carry ids or a secret) and user info.
QString loggableAddress(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

// A credential goes only over wss, or over ws to a loopback host.
bool mayCarryCredential(const QUrl& url)
{
    return url.scheme() == QLatin1String("wss") || ServiceURL::isLoopbackHost(url.host());
}

} // namespace

RealtimeConnection::RealtimeConnection(Host& host, RealtimeTranscriptionSource source, const QString& model,
    const std::optional<QString>& language, int sampleRate, const std::optional<QString>& groupId,
    std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI, Clock& clock, SerialQueue& queue, double tokenReuseMargin)
    : m_host(host)
    , m_source(source)
    , m_model(model)
    , m_language(language)
    , m_sampleRate(sampleRate)
    , m_groupId(groupId)
    , m_sessionAPI(sessionAPI ? std::move(sessionAPI) : std::make_shared<DirectRealtimeSessionAPI>())
    , m_clock(clock)
    , m_queue(queue)
    , m_tokenReuseMargin(tokenReuseMargin)
{
}

void RealtimeConnection::onQueue(std::function<void()> step)
{
    // The weak lifetime is captured now and locked when the step runs, so a step that runs after
    // the client is gone does nothing.
    m_queue.async([lifetime = m_host.lifetime(), step = std::move(step)] {
        if (auto keep = lifetime.lock())
            step();
    });
}

void RealtimeConnection::connectStep()
{
    // In a final state the stream has ended or failed, and a late connect must not reopen it.
    if (m_host.connectionState().isFinal())
        return;
    const QString token = Settings::shared().veskelDeviceToken();
    if (token.isEmpty()) {
        m_host.log(QStringLiteral("connect aborted: not signed in to Brinvo"));
        m_host.fail(QStringLiteral("Not signed in to Brinvo."), 401,
            QStringLiteral("Not signed in to Brinvo. Sign in from Preferences → Account."));
        return;
    }
    // Once a mint was unavailable or gave an unencrypted address, this connection stays on the
    // proxy and does not mint again.
    if (m_forceProxyThisRecording) {
        connectViaProxy(token);
        return;
    }
    if (Settings::shared().veskelRealtimeMode() == QStringLiteral("proxy")) {
        connectViaProxy(token);
        // Proxy mode comes from a cached setting. Once per connection, a background mint rechecks
        // it, and the result only updates the setting for later connects.
        if (!m_host.connectionState().isFinal())
            probeModeCacheIfNeeded();
        return;
    }
    // A held session is reused unless the service rejected its secret or canReuseToken refuses it
    // at the current time with the configured margin.
    if (m_directSession && !m_directTokenRejected
        && m_directSession->canReuseToken(m_clock.now(), m_tokenReuseMargin)) {
        connectDirect(*m_directSession);
        return;
    }
    mintThenConnect(token);
}

void RealtimeConnection::connectViaProxy(const QString& deviceToken)
{
    // Moving to the proxy ends any held direct session and reports its usage with the reason stop.
    clearDirectSession(QStringLiteral("stop"));
    const auto base = Settings::shared().veskelRealtimeBaseURL();
    QString text = base ? base->toString(QUrl::FullyEncoded) : QString();
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    text += QStringLiteral("/v1/realtime?intent=transcription&source=") + rawValue(m_source);
    if (m_groupId && !m_groupId->isEmpty())
        text += QStringLiteral("&group=") + QString::fromLatin1(QUrl::toPercentEncoding(*m_groupId, {}, "-._~"));

    // In StrictMode a malformed address is not repaired; it becomes invalid, and the check below
    // rejects it.
    const QUrl url(text, QUrl::StrictMode);
    if (!base || !isWebSocketAddress(url)) {
        m_host.log(QStringLiteral("connect aborted: realtime address is not usable (") + text.section(QLatin1Char('?'), 0, 0)
            + QLatin1Char(')'));
        m_host.fail(QStringLiteral("Invalid realtime transcription address."), -1,
            QStringLiteral("The realtime transcription address is not valid."));
        return;
    }
    if (!mayCarryCredential(url)) {
        m_host.log(QStringLiteral("connect aborted: refusing to send the device token unencrypted to ") + url.host());
        m_host.fail(QStringLiteral("Insecure realtime transcription address."), -1,
            QStringLiteral("The realtime transcription address is not encrypted."));
        return;
    }
    m_host.log(QStringLiteral("connecting to %1 (apiKey length=%2, model=%3, sampleRate=%4)")
            .arg(loggableAddress(url), QString::number(deviceToken.size()), m_model, QString::number(m_sampleRate)));
    QNetworkRequest request(url);
    // The device token is sent only after the address was checked to be wss or a loopback host.
    request.setRawHeader("Authorization", "Bearer " + deviceToken.toUtf8());
    m_host.openSocket(request);
}

void RealtimeConnection::probeModeCacheIfNeeded()
{
    if (m_didProbeModeCache)
        return;
    m_didProbeModeCache = true;
    m_sessionAPI->mint(rawValue(m_source), std::nullopt, m_model, m_language,
        [lifetime = m_host.lifetime(), this](DirectRealtimeMintOutcome outcome) {
        if (outcome.kind == DirectRealtimeMintOutcome::Kind::direct) {
            Settings::shared().setVeskelRealtimeMode(QStringLiteral("direct"));
            if (auto keep = lifetime.lock()) {
                const auto& s = *outcome.session;
                // The probe session only serves to learn the mode, so it is ended at once with
                // empty usage.
                m_sessionAPI->end(s.sessionId, DirectRealtimeSessionAPI::usageBody({}, 24000, s.model),
                    QStringLiteral("probe"));
            }
        } else if (outcome.kind == DirectRealtimeMintOutcome::Kind::proxy) {
            Settings::shared().setVeskelRealtimeMode(QStringLiteral("proxy"));
        }
    });
}

void RealtimeConnection::mintThenConnect(const QString& deviceToken)
{
    // A reconnect keeps its reconnecting state; only a first connect shows connecting.
    if (m_host.connectionState().kind != State::Kind::reconnecting)
        m_host.setState(State::connecting());
    m_host.log(QStringLiteral("minting realtime client secret (mode cache=%1)")
            .arg(Settings::shared().veskelRealtimeMode().value_or(QStringLiteral("unknown"))));
    m_sessionAPI->mint(rawValue(m_source), m_groupId, m_model, m_language,
        [lifetime = m_host.lifetime(), this, deviceToken](DirectRealtimeMintOutcome outcome) {
            if (auto keep = lifetime.lock())
                onQueue([this, outcome = std::move(outcome), deviceToken] { handleMintOutcome(outcome, deviceToken); });
        });
}

void RealtimeConnection::handleMintOutcome(const DirectRealtimeMintOutcome& outcome, const QString& deviceToken)
{
    using Kind = DirectRealtimeMintOutcome::Kind;
    const auto endAtOnce = [this](const DirectRealtimeSession& s) {
        m_sessionAPI->end(s.sessionId, DirectRealtimeSessionAPI::usageBody({}, m_sampleRate, s.model), QStringLiteral("stop"));
    };
    // If the stream stopped or ended while the mint was in flight, nothing is opened, and a
    // freshly minted session is ended so it is not left open.
    if (m_host.connectionState().isFinal() || m_host.connectionState().kind == State::Kind::stopping) {
        if (outcome.kind == Kind::direct)
            endAtOnce(*outcome.session);
        return;
    }
    switch (outcome.kind) {
    case Kind::unavailable:
        if (outcome.cancelled) {
            // The credentials changed: start over with the current ones, or fail signed out.
            m_host.log(QStringLiteral("mint cancelled by a credential change"));
            // connectStep reads the token again, so it either retries with the new credentials or
            // fails as signed out.
            connectStep();
            return;
        }
        m_host.log(QStringLiteral("mint unavailable (") + outcome.message + QStringLiteral(") — falling back to legacy proxy"));
        m_forceProxyThisRecording = true;
        connectViaProxy(deviceToken);
        return;
    case Kind::proxy:
        Settings::shared().setVeskelRealtimeMode(QStringLiteral("proxy"));
        connectViaProxy(deviceToken);
        return;
    case Kind::direct:
        break;
    }
    const DirectRealtimeSession& session = *outcome.session;
    const QUrl& url = session.wsURL;
    if (!isWebSocketAddress(url)) {
        endAtOnce(session);
        m_host.log(QStringLiteral("connect aborted: direct address is not a WebSocket address (") + loggableAddress(url) + QLatin1Char(')'));
        m_host.fail(QStringLiteral("Invalid realtime transcription address."), -1,
            QStringLiteral("The realtime transcription address is not valid."));
        return;
    }
    // An unencrypted direct address does not fail the stream: the session is ended and the
    // connection falls back to the proxy. An address that is not a WebSocket address fails
    // instead.
    if (!mayCarryCredential(url)) {
        endAtOnce(session);
        m_host.log(QStringLiteral("direct address is not encrypted (") + url.host() + QStringLiteral(") — falling back to legacy proxy"));
        m_forceProxyThisRecording = true;
        connectViaProxy(deviceToken);
        return;
    }
    Settings::shared().setVeskelRealtimeMode(QStringLiteral("direct"));
    // The older session is ended with the reason rotated before the new one is stored, which also
    // drops the old totals and pending uploads.
    clearDirectSession(QStringLiteral("rotated"));
    m_directSession = session;
    // An earlier rejection applied to the old secret, not to this fresh one.
    m_directTokenRejected = false;
    connectDirect(session);
}

void RealtimeConnection::connectDirect(const DirectRealtimeSession& session)
{
    m_host.log(QStringLiteral("connecting direct to %1 (session_id=%2, model=%3, sampleRate=%4)")
            .arg(loggableAddress(session.wsURL), QString::number(session.sessionId), session.model,
                QString::number(m_sampleRate)));
    QNetworkRequest request(session.wsURL);
    request.setRawHeader("Authorization", "Bearer " + session.clientSecret.toUtf8());
    m_host.openSocket(request);
    // Heartbeats run only for direct connections; an interval that is not positive (or is NaN)
    // disables them.
    startHeartbeat(session.heartbeatInterval);
}

QJsonObject RealtimeConnection::endOrHeartbeatBody(int* messageCount) const
{
    // Needs a held direct session, since it reads the session's model.
    QJsonObject body = DirectRealtimeSessionAPI::usageBody(m_usageTotals, m_sampleRate, m_directSession->model);
    *messageCount = 0;
    if (!m_pendingTranscriptUploads.empty()) {
        QJsonArray messages;
        for (const auto& m : m_pendingTranscriptUploads) {
            // Takes at most the 200 oldest messages. messageCount tells the heartbeat reply how
            // many to remove from the front; with 250 pending, 200 are sent and 50 wait.
            if (messages.size() >= maxMessagesPerRequest)
                break;
            messages.append(m);
        }
        *messageCount = int(messages.size());
        body.insert(QStringLiteral("messages"), messages);
    }
    return body;
}

void RealtimeConnection::clearDirectSession(const std::optional<QString>& endingReason)
{
    stopHeartbeat();
    // With no ending reason the session is dropped without an end report; totals and pending
    // uploads are discarded either way.
    if (m_directSession && endingReason) {
        int count = 0;
        QJsonObject body = DirectRealtimeSessionAPI::usageBody(m_usageTotals, m_sampleRate, m_directSession->model);
        // The end report carries transcripts only when the session stores them; otherwise it holds
        // usage alone.
        if (m_directSession->storeTranscript && !m_pendingTranscriptUploads.empty())
            body = endOrHeartbeatBody(&count);
        m_sessionAPI->end(m_directSession->sessionId, body, *endingReason);
    }
    m_directSession.reset();
    m_usageTotals = {};
    m_pendingTranscriptUploads.clear();
}

void RealtimeConnection::startHeartbeat(double interval)
{
    stopHeartbeat();
    if (!(interval > 0))
        return;
    m_heartbeatTimer = m_clock.scheduleRepeating(interval, m_queue.context(), [lifetime = m_host.lifetime(), this] {
        if (auto keep = lifetime.lock())
            sendHeartbeat();
    });
}

void RealtimeConnection::sendHeartbeat()
{
    if (!m_directSession)
        return;
    int count = 0;
    const QJsonObject body = endOrHeartbeatBody(&count);
    const qint64 sessionId = m_directSession->sessionId;
    m_sessionAPI->heartbeat(sessionId, body,
        [lifetime = m_host.lifetime(), this, sessionId, count](std::optional<DirectRealtimeHeartbeatResult> result) {
        if (!result)
            return;
        if (auto keep = lifetime.lock())
            onQueue([this, sessionId, count] {
                // The reply can arrive after the session was cleared or rotated. Those messages
                // were already discarded along with the old session, so nothing is removed.
                if (!m_directSession || m_directSession->sessionId != sessionId)
                    return;
                // Removes exactly the number sent, from the front; uploads queued since the
                // request stay behind them.
                for (int i = 0; i < count && !m_pendingTranscriptUploads.empty(); ++i)
                    m_pendingTranscriptUploads.pop_front();
            });
    });
}

void RealtimeConnection::stopHeartbeat()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->cancel();
        m_heartbeatTimer.reset();
    }
}

void RealtimeConnection::noteCompleted(const QJsonObject& event, const QString& transcript)
{
    if (!m_directSession)
        return;
    // Usage is accumulated only for direct sessions. Counts that the totals refuse are logged and
    // left out.
    if (const auto usage = Json::object(event, QStringLiteral("usage")); usage && !m_usageTotals.accumulate(*usage))
        m_host.log(QStringLiteral("ignoring token counts out of range: ") + QString::fromUtf8(Json::serialize(*usage)));
    // Blank transcripts are not uploaded, and item_id is added when the event has one.
    if (m_directSession->storeTranscript && !transcript.trimmed().isEmpty()) {
        QJsonObject message { { QStringLiteral("content"), transcript } };
        if (const auto itemId = Json::string(event, QStringLiteral("item_id")))
            message.insert(QStringLiteral("item_id"), *itemId);
        m_pendingTranscriptUploads.push_back(message);
    }
}
