#pragma once

#include "Foundation/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The account-server calls of onboarding and the prompt windows. Every call is authorised with the
// device token and completes on the main thread, never before it has returned.
class OnboardingAPI {
public:
    OnboardingAPI() = delete;

    struct Profile {
        std::optional<QString> targetRole;
        std::optional<QStringList> hardSkills;
        std::optional<QStringList> softSkills;
        std::optional<QString> cvFilename;
        std::optional<QString> cvUploadedAt;
        std::optional<QString> positionText;
        std::optional<QString> promptStatus;
        std::optional<QString> interviewPrompt;
        std::optional<QString> promptGeneratedAt;
        bool operator==(const Profile&) const = default;
    };

    struct NotePrompt {
        QString prompt;
        QString defaultPrompt;
        bool isOverride = false;
        bool operator==(const NotePrompt&) const = default;
    };

    struct APIError {
        enum class Kind {
            transport,   // no connection or time-out (the sign-in words), cancelled (the transport's text)
            server,      // the service refused or answered something unusable
            notSignedIn, // no device token stored; nothing was sent
            file,        // the CV could not be used; nothing was sent
        };
        Kind kind = Kind::server;
        QString message; // the user-facing description

        static APIError server(const QString& message) { return { Kind::server, message }; }
        static APIError notSignedIn() { return { Kind::notSignedIn, QStringLiteral("Not signed in to Brinvo.") }; }
        const QString& description() const { return message; }
        bool operator==(const APIError&) const = default;
    };

    template <typename T>
    using Completion = std::function<void(Result<T, APIError>)>;

    static void fetchProfile(Completion<std::optional<Profile>> completion);
    static void uploadProfile(const QString& targetRole, const QStringList& hardSkills, const QStringList& softSkills,
        const std::optional<QString>& cvPath, const std::optional<QString>& positionText, Completion<Unit> completion);
    static void regeneratePrompt(Completion<Unit> completion);
    static void updatePrompt(const QString& prompt, Completion<Unit> completion);
    static void fetchMeetingNotesPrompt(Completion<NotePrompt> completion);
    static void updateMeetingNotesPrompt(const QString& prompt, Completion<NotePrompt> completion);

    static QString mimeType(const QString& extension);

    // A CV larger than this is refused before it is read.
    static constexpr qint64 maxCVBytes = 8 * 1024 * 1024; // 8,388,608

    struct CVFile {
        QString filename;
        QString mime;
        QByteArray data;
    };
    // Reads the CV at path; refuses a file that is too large, whose size cannot be read, or that
    // cannot be read in full.
    static Result<CVFile, APIError> readCV(const QString& path);
    static QJsonObject profileBody(const QString& targetRole, const QStringList& hardSkills, const QStringList& softSkills,
        const std::optional<CVFile>& cv, const std::optional<QString>& positionText);

    // Reply reading, separate from the transport. status is 0 for a reply that is not HTTP.
    static Result<QJsonObject, APIError> profileCallResult(int status, const QByteArray& body);
    static Result<std::optional<Profile>, APIError> profileFetchResult(int status, const QByteArray& body);
    static Result<NotePrompt, APIError> notePromptResult(int status, const QByteArray& body);
    // The profile inside a "profile" reply; nothing when a present key has the wrong type.
    static std::optional<std::optional<Profile>> decodeProfileResponse(const QByteArray& body);
};
