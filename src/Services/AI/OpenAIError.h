#pragma once

#include "Services/Http/ServiceRequest.h"

#include <QString>

#include <exception>
#include <variant>

// An error of the AI relay, with the text the user sees.
class OpenAIError : public std::exception {
public:
    enum class Kind { httpError, apiKeyMissing, noChoices, noEmbedding, decodingFailed };

    static OpenAIError httpError(int statusCode, const QString& message);
    static OpenAIError apiKeyMissing() { return OpenAIError(Kind::apiKeyMissing); }
    static OpenAIError noChoices() { return OpenAIError(Kind::noChoices); }
    static OpenAIError noEmbedding() { return OpenAIError(Kind::noEmbedding); }
    static OpenAIError decodingFailed() { return OpenAIError(Kind::decodingFailed); }

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; } // httpError only; 0 for a reply that is not HTTP
    const QString& message() const { return m_message; } // httpError only

    QString errorDescription() const;
    const char* what() const noexcept override;

    bool operator==(const OpenAIError& other) const;

private:
    explicit OpenAIError(Kind kind)
        : m_kind(kind)
    {
    }
    Kind m_kind;
    int m_statusCode = 0;
    QString m_message;
    mutable QByteArray m_what;
};

// How an asynchronous relay call failed: an OpenAIError, or the transport error as the session
// reported it (a time-out, no connection, a cancelled transfer).
struct OpenAIFailure {
    std::variant<OpenAIError, ServiceError> error;

    OpenAIFailure(OpenAIError e)
        : error(std::move(e))
    {
    }
    OpenAIFailure(ServiceError e)
        : error(std::move(e))
    {
    }

    const OpenAIError* openAIError() const { return std::get_if<OpenAIError>(&error); }
    const ServiceError* transportError() const { return std::get_if<ServiceError>(&error); }
    bool isCancelled() const;
    // The text the user sees.
    QString description() const;
};
