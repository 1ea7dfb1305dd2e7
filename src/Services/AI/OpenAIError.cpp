/*
 * Builds the relay error values and turns them into the text the user sees. OpenAIFailure wraps
 * either such an error or a transport error, and takes the matching text or cancelled state from
 * whichever alternative its variant holds.
 */
#include "Services/AI/OpenAIError.h"

OpenAIError OpenAIError::httpError(int statusCode, const QString& message)
{
    OpenAIError e(Kind::httpError);
    e.m_statusCode = statusCode;
    e.m_message = message;
    return e;
}

QString OpenAIError::errorDescription() const
{
    switch (m_kind) {
    case Kind::httpError:
        return QStringLiteral("OpenAI API error (%1): %2").arg(m_statusCode).arg(m_message);
    case Kind::apiKeyMissing:
        return QStringLiteral("You are not signed in to Brinvo. Sign in from Preferences → Account.");
    case Kind::noChoices:
        return QStringLiteral("OpenAI returned an empty response (no choices).");
    case Kind::noEmbedding:
        return QStringLiteral("OpenAI returned no embedding data.");
    case Kind::decodingFailed:
        return QStringLiteral("Failed to decode the OpenAI API response.");
    }
    return {};
}

const char* OpenAIError::what() const noexcept
{
    // The description is rebuilt into the mutable buffer on each call, so the returned pointer
    // stays valid until the next what() on the same object.
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}

bool OpenAIError::operator==(const OpenAIError& other) const
{
    if (m_kind != other.m_kind)
        return false;
    // Only httpError carries data, so two errors of any other kind compare equal once their kinds
    // match.
    return m_kind != Kind::httpError || (m_statusCode == other.m_statusCode && m_message == other.m_message);
}

bool OpenAIFailure::isCancelled() const
{
    const auto* transport = transportError();
    return transport && transport->isCancelled();
}

QString OpenAIFailure::description() const
{
    if (const auto* e = openAIError())
        return e->errorDescription();
    return transportError()->message;
}
