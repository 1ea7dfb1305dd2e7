/*
 * Tests the byte-level parsing of streamed events and the decoding of service replies.
 * LineSplitter must give the same lines whatever the line endings and however the bytes are
 * chunked. parseChatStreamLine turns one line into a done flag, an optional text fragment and
 * optional usage. The transcription and note decoders enforce required fields and reject bad
 * types. The last test checks that every text-bearing decoder removes control and bidi characters
 * from the text it returns.
 */
#include <gtest/gtest.h>

#include "Services/AI/ChatResponse.h"
#include "Services/AI/EventStreamParser.h"
#include "Services/AI/TranscriptionReplies.h"

namespace {

// Feeds the input in slices of the given size and collects the lines; finish() adds a trailing
// line that had no line ending.
std::vector<QByteArray> splitInChunks(const QByteArray& all, int chunk)
{
    LineSplitter s;
    std::vector<QByteArray> lines;
    for (qsizetype i = 0; i < all.size(); i += chunk)
        for (auto& l : s.feed(all.mid(i, chunk)))
            lines.push_back(l);
    if (auto last = s.finish())
        lines.push_back(*last);
    return lines;
}

} // namespace

TEST(LineSplitter, AnyLineEndingAndAnyChunkingGiveTheSameLines)
{
    // A CRLF, a lone CR and a lone LF each end a line. "\r\n\r\n" gives the data line and then one
    // empty line. The final "tail" comes out only through finish().
    const QByteArray stream = QStringLiteral("data: {\"a\":\"é€😀\"}\r\n\r\nevent: x\rdata: two\n: comment\r\ntail").toUtf8();
    const std::vector<QByteArray> expected { QStringLiteral("data: {\"a\":\"é€😀\"}").toUtf8(), "", "event: x",
        "data: two", ": comment", "tail" };
    // A chunk size of 1 splits the CRLF pairs and the multi-byte UTF-8 characters, so the splitter
    // has to carry partial state across feed() calls.
    for (int chunk : { 1, 2, 3, 5, 1000 })
        EXPECT_EQ(splitInChunks(stream, chunk), expected) << "chunk " << chunk;

    // Chunks as the network hands them out, empty ones included.
    const struct {
        std::vector<QByteArray> chunks;
        std::vector<QByteArray> lines;
    } cases[] = {
        { { "a\r", "", "\nb" }, { "a", "b" } },
        { { "a\r", "", "", "b" }, { "a", "b" } },
        { { "", "a\r\n", "" }, { "a" } },
    };
    for (const auto& c : cases) {
        LineSplitter s;
        std::vector<QByteArray> lines;
        for (const QByteArray& chunk : c.chunks)
            for (auto& l : s.feed(chunk))
                lines.push_back(l);
        if (auto last = s.finish())
            lines.push_back(*last);
        EXPECT_EQ(lines, c.lines) << c.chunks.size() << " chunks";
    }
}

TEST(ChatStreamLine, Table)
{
    const struct {
        const char* line;
        bool done;
        std::optional<QString> fragment;
        bool usage;
    } cases[] = {
        { R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", false, "Hel", false },
        { R"(data:{"choices":[{"delta":{"content":"lo"}}]})", false, "lo", false },
        { R"(data: {"choices":[{"delta":{"content":""}}]})", false, std::nullopt, false },
        { "data: [DONE]", true, std::nullopt, false },
        { "data:[DONE]", true, std::nullopt, false },
        { "data: \t[DONE] ", true, std::nullopt, false },
        { "event: message", false, std::nullopt, false },
        { ": keep-alive", false, std::nullopt, false },
        { "", false, std::nullopt, false },
        { "data: ", false, std::nullopt, false },
        { "data: {not json", false, std::nullopt, false },
        { "data: [1,2]", false, std::nullopt, false },
        { " data: [DONE]", false, std::nullopt, false },
        { R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4}})", false, std::nullopt, true },
        { R"(data: {"choices":[{"delta":{}}],"usage":null})", false, std::nullopt, false },
    };
    for (const auto& c : cases) {
        const auto r = parseChatStreamLine(c.line);
        EXPECT_EQ(r.done, c.done) << c.line;
        EXPECT_EQ(r.fragment, c.fragment) << c.line;
        EXPECT_EQ(r.usage.has_value(), c.usage) << c.line;
    }
    const auto u = parseChatStreamLine(
        R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":3}}})");
    ASSERT_TRUE(u.usage);
    EXPECT_EQ(u.usage->inputTokens, 10);
    EXPECT_EQ(u.usage->outputTokens, 4);
    EXPECT_EQ(u.usage->cachedInputTokens, 3);
    // When prompt_tokens_details is missing, cached tokens default to 0.
    EXPECT_EQ(parseChatStreamLine(R"(data: {"usage":{"prompt_tokens":1}})").usage->cachedInputTokens, 0);
}

TEST(TranscriptionReplies, DecodeRules)
{
    // Unknown keys such as "extra" are ignored, and a null duration decodes as absent.
    const auto t = DiarizedTranscription::decode(
        R"({"text":"A: hi","segments":[{"speaker":"A","text":"hi","start":0,"end":1.5}],"duration_seconds":null,"extra":1})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->segments.size(), 1u);
    EXPECT_DOUBLE_EQ(t->segments[0].end, 1.5);
    EXPECT_FALSE(t->durationSeconds);
    EXPECT_FALSE(t->meetingNotes);
    EXPECT_FALSE(DiarizedTranscription::decode(R"({"text":"x"})")) << "segments are required";
    // A segment without "end" makes the whole transcription fail to decode, and so does a
    // meeting_notes value that is not a string.
    EXPECT_FALSE(DiarizedTranscription::decode(R"({"text":"x","segments":[{"speaker":"A","text":"t","start":0}]})"));
    EXPECT_FALSE(DiarizedTranscription::decode(R"({"text":"x","segments":[],"meeting_notes":5})"));

    const auto job = DiarizeJobEnvelope::decode(R"({"job_id":"j1","status":"failed","error":"bad audio"})");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->error, QStringLiteral("bad audio"));
    // A job envelope without job_id fails even when its status is present.
    EXPECT_FALSE(DiarizeJobEnvelope::decode(R"({"status":"done"})"));

    const auto notes = PendingNote::decodeList(
        R"({"notes":[{"id":"n1","notes":"A","job_id":null},{"id":"n2","notes":"B","duration_seconds":61.5,"created_at":"2026-01-01"}]})");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 2u);
    // A null job_id decodes as absent, while a note missing its "notes" field makes the whole list
    // fail.
    EXPECT_FALSE((*notes)[0].jobId);
    EXPECT_EQ((*notes)[1].durationSeconds, 61.5);
    EXPECT_TRUE(PendingNote::decodeList(R"({"notes":[]})")->empty());
    EXPECT_FALSE(PendingNote::decodeList(R"({"notes":[{"id":"n1","notes":"A"},{"id":"n2"}]})")) << "one bad note fails all";
}

TEST(ServiceText, AnswersAndTranscriptsArriveWithoutControlAndBidiCharacters)
{
    // An override turns "gnp.exe" into "exe.png" on screen; ETX and ESC act in a terminal.
    const QByteArray hostile = R"(a\u0003b\u001b[2Jc\u202egnp.exe\u2066d\ufeff\n\te\u009b)";
    // Comparing the two strings shows the rule: newline and tab survive, and every other escaped
    // character is dropped, while ordinary text between them is kept.
    const QString clean = u"ab[2Jcgnp.exed\n\te"_qs;

    EXPECT_EQ(parseChatStreamLine(R"(data: {"choices":[{"delta":{"content":")" + hostile + R"("}}]})").fragment, clean);
    // When stripping leaves nothing, there is no fragment, just as with empty content.
    EXPECT_EQ(parseChatStreamLine(R"(data: {"choices":[{"delta":{"content":"\u202e\u0007"}}]})").fragment, std::nullopt);

    const auto chat = ChatResponse::decode(
        R"({"id":"c","choices":[{"message":{"role":"assistant","content":")" + hostile + R"("}}]})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->choices[0].message.content, clean);

    const auto t = DiarizedTranscription::decode(R"({"text":")" + hostile + R"(","segments":[{"speaker":"A\u202e","text":")"
        + hostile + R"(","start":0,"end":1}],"meeting_notes":")" + hostile + R"("})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, clean);
    // The speaker name is cleaned as well as the text fields.
    EXPECT_EQ(t->segments[0].speaker, u"A"_qs);
    EXPECT_EQ(t->segments[0].text, clean);
    EXPECT_EQ(t->meetingNotes, clean);

    const auto notes = PendingNote::decodeList(R"({"notes":[{"id":"n1","notes":")" + hostile + R"("}]})");
    ASSERT_TRUE(notes);
    EXPECT_EQ((*notes)[0].notes, clean);
}
