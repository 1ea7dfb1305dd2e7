/*
 * Sends the onboarding-profile and meeting-notes prompt requests to the account server and turns
 * each reply into a Result for the caller's completion. authedRequest builds every request with
 * the stored device token, a 30-second timeout and main-thread delivery. Without a token nothing
 * is sent, and the completion gets notSignedIn from a task posted to the main thread. The static
 * result functions read only the status and body, so replies can be checked apart from the
 * transport. uploadProfile reads and base64-encodes the CV on a pool thread before sending.
 */
#include "Services/Veskel/OnboardingAPI.h"

#include "Services/Veskel/VeskelAccount.h"

#include "Foundation/Json.h"
#include "Foundation/MainThread.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThreadPool>

namespace {

QString serverErrorText(int status)
{
    // The status is inserted as given, so a reply that is not HTTP (status 0) reads "(0)".
    return QStringLiteral("Brinvo server error (%1).").arg(status);
}

bool isSuccess(int status)
{
    // Both bounds are inclusive: 200 and 299 succeed, 300 does not.
    return status >= 200 && status <= 299;
}

QJsonObject objectOrEmpty(const QByteArray& body)
{
    // A body that is not a JSON object becomes {}, so later key lookups simply find nothing.
    return Json::parseObject(body).value_or(QJsonObject());
}

// Strict field decoding: a missing or null key gives none, any other type fails the whole profile.
bool decodeText(const QJsonObject& o, const char* key, std::optional<QString>& out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // Example: "targetRole": null leaves out empty and succeeds, while "targetRole": 5 returns
    // false.
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

bool decodeTextList(const QJsonObject& o, const char* key, std::optional<QStringList>& out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isArray())
        return false;
    QStringList list;
    // One non-string item fails the whole list: ["a", 1] returns false and leaves out untouched.
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            return false;
        list.append(item.toString());
    }
    out = list;
    return true;
}

using APIError = OnboardingAPI::APIError;

// A request to the account server with the device token, or nothing when none is stored.
std::optional<ServiceRequest> authedRequest(const QByteArray& method, const QString& path)
{
    const QString token = Settings::shared().veskelDeviceToken();
    // An empty token gives no request, and every caller turns that into notSignedIn.
    if (token.isEmpty())
        return std::nullopt;
    ServiceRequest request;
    request.method = method;
    request.url = ServiceURL::appendingPath(Settings::shared().veskelServerURL(), path);
    request.bearerToken = token;
    request.timeoutSeconds = 30;
    // Asks the session to run the reply callback on the main thread.
    request.deliverOnMainThread = true;
    return request;
}

// No connection or no answer in time reads as sign-in words it; the rest keeps the transport's own text.
APIError transportError(const ServiceError& error)
{
    // Only these two kinds take the account's no-reply wording. Every other kind keeps the
    // transport's message but is still reported as transport.
    if (error.kind == ServiceError::Kind::transport || error.kind == ServiceError::Kind::timedOut)
        return { APIError::Kind::transport, VeskelAccount::noReplyMessage(error) };
    return { APIError::Kind::transport, error.message };
}

template <typename T>
void failOnMain(const OnboardingAPI::Completion<T>& completion, const APIError& error)
{
    // Posting instead of calling at once keeps the completion from running before the calling
    // function has returned.
    MainThread::post([completion, error] {
        if (completion)
            completion(Result<T, APIError>::failure(error));
    });
}

// The profile calls: a JSON body out, the reply's object back; errors read a text "error".
void sendProfileCall(const QByteArray& method, const QString& path, const QJsonObject& body,
    OnboardingAPI::Completion<Unit> completion, std::optional<quint64> credentialGeneration = std::nullopt)
{
    auto request = authedRequest(method, path);
    if (!request)
        return failOnMain(completion, APIError::notSignedIn());
    // Only uploadProfile passes a generation; the other profile calls pass none.
    request->credentialGeneration = credentialGeneration;
    request->setJsonBody(Json::serialize(body));
    ServiceSession::shared().send(std::move(*request), [completion](const ServiceResult& result) {
        if (!completion)
            return;
        if (!result.ok())
            return completion(Result<Unit, APIError>::failure(transportError(result.error())));
        // The reply object itself is discarded; the caller learns only success or the error.
        const auto r = OnboardingAPI::profileCallResult(result.value().statusCode, result.value().body);
        completion(r.ok() ? Result<Unit, APIError>::success({}) : Result<Unit, APIError>::failure(r.error()));
    });
}

void sendNotePrompt(const QByteArray& method, const std::optional<QJsonObject>& body,
    OnboardingAPI::Completion<OnboardingAPI::NotePrompt> completion)
{
    using R = Result<OnboardingAPI::NotePrompt, APIError>;
    auto request = authedRequest(method, QStringLiteral("v1/notes/prompts/meeting_notes"));
    if (!request)
        return failOnMain(completion, APIError::notSignedIn());
    // The GET sends no body, and the PUT sends {"prompt": ...}.
    if (body)
        request->setJsonBody(Json::serialize(*body));
    ServiceSession::shared().send(std::move(*request), [completion](const ServiceResult& result) {
        if (!completion)
            return;
        if (!result.ok())
            return completion(R::failure(transportError(result.error())));
        completion(OnboardingAPI::notePromptResult(result.value().statusCode, result.value().body));
    });
}

} // namespace

void OnboardingAPI::fetchProfile(Completion<std::optional<Profile>> completion)
{
    using R = Result<std::optional<Profile>, APIError>;
    auto request = authedRequest("GET", QStringLiteral("api/device/profile"));
    if (!request)
        return failOnMain(completion, APIError::notSignedIn());
    ServiceSession::shared().send(std::move(*request), [completion](const ServiceResult& result) {
        if (!completion)
            return;
        if (!result.ok())
            return completion(R::failure(transportError(result.error())));
        // profileFetchResult decides success, including for a 2xx reply it cannot decode.
        completion(profileFetchResult(result.value().statusCode, result.value().body));
    });
}

void OnboardingAPI::uploadProfile(const QString& targetRole, const QStringList& hardSkills, const QStringList& softSkills,
    const std::optional<QString>& cvPath, const std::optional<QString>& positionText, Completion<Unit> completion)
{
    // The CV is read and encoded off the main thread. The request belongs to the credential of
    // this call: after a sign-out or another sign-in meanwhile it is cancelled, not sent with the
    // next account's token.
    const quint64 generation = ServiceSession::shared().credentialGeneration();
    // [=] copies every argument and the completion into the task, since it runs after this
    // function has returned.
    QThreadPool::globalInstance()->start([=] {
        std::optional<CVFile> cv;
        if (cvPath) {
            auto read = readCV(*cvPath);
            // Only an oversized file stops the upload. Example: a 9 MB file (9,437,184 > 8,388,608
            // bytes) sends nothing and the completion gets the file error. A missing file has size
            // 0, so the profile goes without a CV.
            if (read.ok())
                cv = std::move(read).value();
            else if (QFileInfo(*cvPath).size() > maxCVBytes)
                return failOnMain(completion, read.error());
            // A file that cannot be read is left out; the rest of the profile still goes.
        }
        sendProfileCall("POST", QStringLiteral("api/device/profile"),
            profileBody(targetRole, hardSkills, softSkills, cv, positionText), completion, generation);
    });
}

void OnboardingAPI::regeneratePrompt(Completion<Unit> completion)
{
    // Regeneration sends an empty JSON object as its body.
    sendProfileCall("POST", QStringLiteral("api/device/profile/regenerate"), QJsonObject(), std::move(completion));
}

void OnboardingAPI::updatePrompt(const QString& prompt, Completion<Unit> completion)
{
    sendProfileCall("PUT", QStringLiteral("api/device/profile/prompt"), { { QStringLiteral("prompt"), prompt } },
        std::move(completion));
}

void OnboardingAPI::fetchMeetingNotesPrompt(Completion<NotePrompt> completion)
{
    sendNotePrompt("GET", std::nullopt, std::move(completion));
}

void OnboardingAPI::updateMeetingNotesPrompt(const QString& prompt, Completion<NotePrompt> completion)
{
    sendNotePrompt("PUT", QJsonObject { { QStringLiteral("prompt"), prompt } }, std::move(completion));
}

QString OnboardingAPI::mimeType(const QString& extension)
{
    // The match ignores case: "PDF" and "pdf" both give application/pdf. Any other extension gives
    // application/octet-stream.
    const QString ext = extension.toLower();
    if (ext == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (ext == QLatin1String("doc"))
        return QStringLiteral("application/msword");
    if (ext == QLatin1String("docx"))
        return QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    if (ext == QLatin1String("txt"))
        return QStringLiteral("text/plain");
    if (ext == QLatin1String("md"))
        return QStringLiteral("text/markdown");
    if (ext == QLatin1String("rtf"))
        return QStringLiteral("application/rtf");
    return QStringLiteral("application/octet-stream");
}

Result<OnboardingAPI::CVFile, OnboardingAPI::APIError> OnboardingAPI::readCV(const QString& path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // Both lambdas read name by reference and are called only within this function.
    const auto unreadable = [&] {
        return Result<CVFile, APIError>::failure(
            { APIError::Kind::file, QStringLiteral("Could not read the CV file \u201C%1\u201D.").arg(name) });
    };
    const auto tooLarge = [&] {
        return Result<CVFile, APIError>::failure(
            { APIError::Kind::file, QStringLiteral("The CV file \u201C%1\u201D is larger than 8 MB. Choose a smaller file.").arg(name) });
    };
    // A directory or a missing path is reported as unreadable, not as too large.
    if (!info.exists() || !info.isFile())
        return unreadable();
    if (info.size() > maxCVBytes)
        return tooLarge();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable();
    // The file may have grown since its size was read: never hold more than the limit.
    QByteArray data = file.read(maxCVBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return unreadable();
    // Up to 8,388,609 bytes are read. Getting that many means the file grew past the limit after
    // its size was checked.
    if (data.size() > maxCVBytes)
        return tooLarge();
    // The suffix is taken after the last dot, so "cv.final.PDF" gives "PDF" and application/pdf.
    return Result<CVFile, APIError>::success({ name, mimeType(info.suffix()), std::move(data) });
}

QJsonObject OnboardingAPI::profileBody(const QString& targetRole, const QStringList& hardSkills, const QStringList& softSkills,
    const std::optional<CVFile>& cv, const std::optional<QString>& positionText)
{
    QJsonObject body;
    // All three fields are always sent, and an empty list goes as [].
    body.insert(QStringLiteral("targetRole"), targetRole);
    body.insert(QStringLiteral("hardSkills"), QJsonArray::fromStringList(hardSkills));
    body.insert(QStringLiteral("softSkills"), QJsonArray::fromStringList(softSkills));
    if (cv) {
        body.insert(QStringLiteral("cv"), QJsonObject {
            { QStringLiteral("filename"), cv->filename },
            { QStringLiteral("mime"), cv->mime.isEmpty() ? QStringLiteral("application/octet-stream") : cv->mime },
            { QStringLiteral("dataBase64"), QString::fromLatin1(cv->data.toBase64()) },
        });
    }
    // positionText is left out when absent; an empty string is still sent.
    if (positionText)
        body.insert(QStringLiteral("positionText"), *positionText);
    return body;
}

Result<QJsonObject, OnboardingAPI::APIError> OnboardingAPI::profileCallResult(int status, const QByteArray& body)
{
    const QJsonObject object = objectOrEmpty(body);
    // Success returns the parsed object, which is {} for an empty or non-object body.
    if (isSuccess(status))
        return Result<QJsonObject, APIError>::success(object);
    const auto text = Json::string(object, QStringLiteral("error"));
    // The error text comes from a string "error" field. Otherwise it is the generic server-error
    // text with the status, e.g. 503.
    return Result<QJsonObject, APIError>::failure(APIError::server(text ? *text : serverErrorText(status)));
}

std::optional<std::optional<OnboardingAPI::Profile>> OnboardingAPI::decodeProfileResponse(const QByteArray& body)
{
    // The outer optional is empty when the body cannot be decoded. The inner one is empty when the
    // server holds no profile.
    const auto object = Json::parseObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue value = object->value(QStringLiteral("profile"));
    // A missing or null "profile" succeeds with no profile.
    if (value.isUndefined() || value.isNull())
        return std::optional<Profile>();
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    Profile p;
    // && stops at the first bad field, and any single wrong type fails the whole profile.
    const bool ok = decodeText(o, "targetRole", p.targetRole)
        && decodeTextList(o, "hardSkills", p.hardSkills)
        && decodeTextList(o, "softSkills", p.softSkills)
        && decodeText(o, "cvFilename", p.cvFilename)
        && decodeText(o, "cvUploadedAt", p.cvUploadedAt)
        && decodeText(o, "positionText", p.positionText)
        && decodeText(o, "promptStatus", p.promptStatus)
        && decodeText(o, "interviewPrompt", p.interviewPrompt)
        && decodeText(o, "promptGeneratedAt", p.promptGeneratedAt);
    if (!ok)
        return std::nullopt;
    return std::optional<Profile>(p);
}

Result<std::optional<OnboardingAPI::Profile>, OnboardingAPI::APIError> OnboardingAPI::profileFetchResult(int status, const QByteArray& body)
{
    using R = Result<std::optional<Profile>, APIError>;
    // A 2xx reply with an empty body fails like an undecodable one.
    if (isSuccess(status) && !body.isEmpty()) {
        if (auto decoded = decodeProfileResponse(body))
            return R::success(*decoded);
    }
    // Neither failure path reads an error text from the body.
    return R::failure(APIError::server(QStringLiteral("Could not load your profile from the Brinvo server.")));
}

Result<OnboardingAPI::NotePrompt, OnboardingAPI::APIError> OnboardingAPI::notePromptResult(int status, const QByteArray& body)
{
    using R = Result<NotePrompt, APIError>;
    const QJsonObject object = objectOrEmpty(body);
    if (isSuccess(status)) {
        const auto prompt = Json::string(object, QStringLiteral("prompt"));
        const auto defaultPrompt = Json::string(object, QStringLiteral("default_prompt"));
        // Both prompt and default_prompt are required; a missing is_override counts as false.
        if (!prompt || !defaultPrompt)
            return R::failure(APIError::server(QStringLiteral("The server returned an unexpected prompt payload.")));
        return R::success({ *prompt, *defaultPrompt, Json::boolean(object, QStringLiteral("is_override")).value_or(false) });
    }
    // Here errors are nested as {"error": {"message": ...}}, unlike the profile calls, where
    // "error" is the text itself.
    const auto error = Json::object(object, QStringLiteral("error"));
    const auto message = error ? Json::string(*error, QStringLiteral("message")) : std::nullopt;
    return R::failure(APIError::server(message ? *message : serverErrorText(status)));
}
