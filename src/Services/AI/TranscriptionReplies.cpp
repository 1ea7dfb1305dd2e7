/*
 * Decodes the relay's JSON replies for transcripts, job status and pending notes, each one
 * all-or-nothing: a missing or mistyped required key, or a list element that is not an object,
 * gives nothing rather than a partial value. Transcript text, speaker labels and note text pass
 * through removingUnsafeCharacters; identifiers, statuses, error strings and numbers are kept as
 * read.
 */
#include "Services/AI/TranscriptionReplies.h"

#include "Foundation/Json.h"
#include "Utilities/TextSanitizing.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// An optional key: absent or null reads as nothing; another type fails the decode.
template <typename T, typename Get>
bool optionalField(const QJsonObject& o, const QString& key, std::optional<T>& out, Get get)
{
    const auto v = o.value(key);
    // Absent and explicit null both leave out untouched, so a reply with "meeting_notes": null
    // decodes the same as one without that key.
    if (v.isUndefined() || v.isNull())
        return true;
    auto got = get(o, key);
    // A present value that get cannot read fails the whole decode; it is not silently dropped.
    if (!got)
        return false;
    out = *got;
    return true;
}

} // namespace

std::optional<DiarizedTranscription> DiarizedTranscription::decode(const QByteArray& body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    DiarizedTranscription t;
    const auto text = Json::string(*o, QStringLiteral("text"));
    const auto segments = Json::array(*o, QStringLiteral("segments"));
    // An empty segments array is accepted and gives a transcript with no segments.
    if (!text || !segments)
        return std::nullopt;
    t.text = removingUnsafeCharacters(*text);
    for (const auto& v : *segments) {
        if (!v.isObject())
            return std::nullopt;
        const auto s = v.toObject();
        const auto speaker = Json::string(s, QStringLiteral("speaker"));
        const auto segText = Json::string(s, QStringLiteral("text"));
        const auto start = Json::number(s, QStringLiteral("start"));
        const auto end = Json::number(s, QStringLiteral("end"));
        // One incomplete segment rejects the whole transcript.
        if (!speaker || !segText || !start || !end)
            return std::nullopt;
        t.segments.push_back({ removingUnsafeCharacters(*speaker), removingUnsafeCharacters(*segText), *start, *end });
    }
    if (!optionalField(*o, QStringLiteral("duration_seconds"), t.durationSeconds, Json::number)
        || !optionalField(*o, QStringLiteral("meeting_notes"), t.meetingNotes, Json::string))
        return std::nullopt;
    // The text is cleaned only after the optional read, so an absent value stays absent.
    if (t.meetingNotes)
        t.meetingNotes = removingUnsafeCharacters(*t.meetingNotes);
    return t;
}

std::optional<DiarizeJobEnvelope> DiarizeJobEnvelope::decode(const QByteArray& body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    const auto jobId = Json::string(*o, QStringLiteral("job_id"));
    const auto status = Json::string(*o, QStringLiteral("status"));
    if (!jobId || !status)
        return std::nullopt;
    // status is not checked against known values here; callers compare it themselves.
    DiarizeJobEnvelope e { *jobId, *status, std::nullopt };
    if (!optionalField(*o, QStringLiteral("error"), e.error, Json::string))
        return std::nullopt;
    return e;
}

std::optional<std::vector<PendingNote>> PendingNote::decodeList(const QByteArray& body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    const auto list = Json::array(*o, QStringLiteral("notes"));
    if (!list)
        return std::nullopt;
    std::vector<PendingNote> notes;
    for (const auto& v : *list) {
        if (!v.isObject())
            return std::nullopt;
        const auto n = v.toObject();
        const auto id = Json::string(n, QStringLiteral("id"));
        const auto text = Json::string(n, QStringLiteral("notes"));
        // id and notes are required for each element, and one bad element discards every note in
        // the reply.
        if (!id || !text)
            return std::nullopt;
        PendingNote note;
        note.id = *id;
        note.notes = removingUnsafeCharacters(*text);
        // job_id, duration_seconds and created_at may each be absent or null on any note.
        if (!optionalField(n, QStringLiteral("job_id"), note.jobId, Json::string)
            || !optionalField(n, QStringLiteral("duration_seconds"), note.durationSeconds, Json::number)
            || !optionalField(n, QStringLiteral("created_at"), note.createdAt, Json::string))
            return std::nullopt;
        notes.push_back(std::move(note));
    }
    return notes;
}
