/*
 * Drives AIAssistWindowController end to end against a fake HTTP service, a real database in a
 * temporary folder, a manual clock and a fake pasteboard. The AIAssistTest fixture points the
 * settings at the fake service, seeds prompt defaults, builds the clip store and a controller with
 * no web engine. askAndWait queues a canned streamed answer, asks, waits for the entry to leave
 * streaming and returns the JSON body the service received. The tests cover the request's messages
 * and limits, how clip context is gathered and cut, how streaming ends, the window's tabs and
 * history, copying, placement beside a panel and shutdown.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/Clock.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TestWait.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Utilities/Prompts.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Storage/ClipStore.h"
#include "Storage/Database.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "UI/AIAssist/AIAssistPlacement.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "Utilities/Hashing.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Fixed time in seconds for the manual clock. Clip times are set relative to it, so a gathering
// period can be placed before or after them.
constexpr double kNow = 1'750'000'000.0;

// Encodes a solid w×h image as PNG bytes for image clips; different colours give different bytes.
QByteArray png(int w, int h, QColor color = Qt::red)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Bytes sent as the window screenshot. The test only checks that they pass through base64
// unchanged, so they need not decode as an image.
QByteArray WindowScreenshotJPEG()
{
    return QByteArray("\xFF\xD8\xFF\xE0 not really a jpeg", 22);
}

class AIAssistTest : public ::testing::Test {
protected:
    // Settings::shared() is process-wide, so TearDown removes the defaults set here. The
    // controller is built last because it takes the media manager, clock and store created just
    // before it.
    void SetUp() override
    {
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        Settings::shared().defaults().setString("aiAssistSystemPrompt", "Saved prefix");
        Settings::shared().defaults().setInteger("ragMaxOutputTokens", 900);
        Settings::shared().defaults().setString("reasoningEffort", "low");
        manager.setup();
        media = std::make_unique<MediaFileManager>(tmp.path() + "/media");
        store = std::make_unique<ClipStore>(*manager.dbQueue(), *media, clock);
        controller = makeController();
    }
    void TearDown() override
    {
        controller.reset();
        Settings::shared().defaults().remove("aiAssistSystemPrompt");
        Settings::shared().defaults().remove("ragMaxOutputTokens");
        Settings::shared().defaults().remove("reasoningEffort");
    }

    // Engine none keeps the web engine out of these tests, and the fixture's own client sends
    // requests to the fake service. interviewPrompt reads the fixture's interview field on every
    // call, so a test can change it between asks.
    std::unique_ptr<AIAssistWindowController> makeController()
    {
        AIAssistWindowController::Dependencies deps;
        deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
        deps.interviewPrompt = [this] { return interview; };
        deps.media = media.get();
        deps.clock = &clock;
        deps.markdownEngine = MarkdownWebView::Engine::none;
        deps.client = &client;
        auto c = std::make_unique<AIAssistWindowController>(deps);
        c->setClipStore(store.get());
        return c;
    }

    qint64 addClip(const QString& text, double createdAt, std::optional<QString> source = QStringLiteral("Editor"))
    {
        ClipboardEntry e;
        e.contentType = ClipboardContentType::text;
        e.textContent = text;
        // Time and source are mixed into the hash, so repeated texts still get distinct hashes.
        e.dataHash = Hashing::sha256((text + QString::number(createdAt) + source.value_or("")).toUtf8());
        e.sourceApp = source;
        e.byteSize = text.toUtf8().size();
        e.createdAt = createdAt;
        return store->insert(e);
    }
    qint64 addImage(double createdAt, const QByteArray& data)
    {
        ClipboardEntry e;
        e.contentType = ClipboardContentType::image;
        e.rawData = data;
        e.dataHash = Hashing::sha256(data + QByteArray::number(createdAt));
        e.sourceApp = QStringLiteral("Viewer");
        e.byteSize = data.size();
        e.createdAt = createdAt;
        return store->insert(e);
    }

    // Asks and waits until the entry has left streaming; answers the request the service saw.
    QJsonObject askAndWait(const QString& prompt, const std::optional<QByteArray>& image = std::nullopt,
        const std::optional<QString>& prefix = std::nullopt, const std::optional<QDateTime>& since = std::nullopt)
    {
        // Earlier requests are cleared so that the first recorded POST belongs to this ask.
        fake.clearRequests();
        fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("ok"), "data: [DONE]\n\n" }));
        controller->askAI(prompt, image, std::nullopt, QImage(), prefix, since);
        // askAI has already appended the entry when it returns. The wait then polls that entry's
        // state for up to 10 seconds.
        const auto entry = controller->entries().back();
        EXPECT_TRUE(TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000));
        const auto requests = fake.requests("POST", "/v1/chat/completions");
        // Returns an empty object when no request reached the service.
        return requests.isEmpty() ? QJsonObject() : requests.first().json();
    }

    static QString userText(const QJsonObject& body)
    {
        // The user message is the last one. Its content is either a plain string or, when images
        // are attached, an array whose first part holds the text.
        const QJsonValue content = body["messages"].toArray().last().toObject()["content"];
        if (content.isString())
            return content.toString();
        return content.toArray().first().toObject()["text"].toString();
    }
    static QStringList imageURLs(const QJsonObject& body)
    {
        QStringList urls;
        for (const QJsonValue& part : body["messages"].toArray().last().toObject()["content"].toArray())
            if (part.toObject()["type"] == "image_url")
                urls << part.toObject()["image_url"].toObject()["url"].toString();
        return urls;
    }

    // Converts seconds to a QDateTime at millisecond precision; for example, at(kNow - 600) is ten
    // minutes before the clock's time.
    QDateTime at(double seconds) const { return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)); }

    FakeBrinvoService fake;
    // A client of its own: the shared one would keep a model config that follows account changes
    // after the test.
    ServiceSession session;
    ServerModelConfig models { session, Clock::shared() };
    OpenAIClient client { session, Clock::shared(), models, AIUsageLedger::shared() };
    FakePasteboard pasteboard;
    QTemporaryDir tmp;
    DatabaseManager manager { tmp.path() };
    std::unique_ptr<MediaFileManager> media;
    ManualClock clock { kNow };
    std::unique_ptr<ClipStore> store;
    std::optional<QString> interview;
    std::unique_ptr<AIAssistWindowController> controller;
};

} // namespace

// In every case the fixed system prompt comes first, and an interview prompt adds a second system
// message. The user text is the trimmed prefix, then the transcript framing, then the transcript,
// joined by blank lines. The prefix is the saved one unless a custom one is given. A blank or
// empty custom prefix drops the prefix part entirely instead of falling back to the saved one.
TEST_F(AIAssistTest, RequestCarriesInstructionsPrefixTranscriptAndLimits)
{
    const QString framing = Prompts::shared().aiAssist.transcriptFraming;
    struct Case {
        const char* name;
        std::optional<QString> interview;
        std::optional<QString> prefix;
        QString expectedUser;
    };
    const Case cases[] = {
        { "saved prefix", std::nullopt, std::nullopt, "Saved prefix\n\n" + framing + "\n\nthe transcript" },
        { "interview prompt", QStringLiteral("Be my interview coach."), std::nullopt, "Saved prefix\n\n" + framing + "\n\nthe transcript" },
        { "custom prefix", std::nullopt, QStringLiteral("  What did she ask?\n"), "What did she ask?\n\n" + framing + "\n\nthe transcript" },
        { "blank custom prefix", std::nullopt, QStringLiteral(" \n "), framing + "\n\nthe transcript" },
        { "empty custom prefix", std::nullopt, QString(), framing + "\n\nthe transcript" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        interview = c.interview;
        const QJsonObject body = askAndWait("the transcript", std::nullopt, c.prefix);
        const QJsonArray messages = body["messages"].toArray();
        // Two messages (system and user), or three when an interview prompt is set.
        ASSERT_EQ(messages.size(), c.interview ? 3 : 2);
        EXPECT_EQ(messages[0].toObject()["role"], "system");
        EXPECT_EQ(messages[0].toObject()["content"].toString(), Prompts::shared().aiAssist.system);
        if (c.interview) {
            EXPECT_EQ(messages[1].toObject()["role"], "system");
            EXPECT_EQ(messages[1].toObject()["content"].toString(), *c.interview);
        }
        EXPECT_EQ(messages.last().toObject()["role"], "user");
        EXPECT_EQ(userText(body), c.expectedUser);
        EXPECT_EQ(body["model"], "chat-model-test");
        // Both limits come from the defaults set in SetUp: 900 output tokens and low reasoning
        // effort.
        EXPECT_EQ(body["max_completion_tokens"].toInt(), 900);
        EXPECT_EQ(body["reasoning_effort"], "low");
        EXPECT_TRUE(imageURLs(body).isEmpty());
    }
}

// The screenshot goes through as-is under the jpeg data URL, and the single image clip follows it
// after re-encoding. The clip block comes after the transcript, so the user text runs prefix,
// framing, transcript and then the clip heading.
TEST_F(AIAssistTest, ScreenshotGoesFirstThenClipImagesAndTheClipBlockEndsTheUserText)
{
    const QDateTime start = at(kNow - 600);
    addClip("copied text", kNow - 300);
    addImage(kNow - 200, png(8, 8));
    const QByteArray screenshot = WindowScreenshotJPEG();
    const QJsonObject body = askAndWait("the transcript", screenshot, std::nullopt, start);

    const QStringList urls = imageURLs(body);
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0], "data:image/jpeg;base64," + QString::fromLatin1(screenshot.toBase64()));
    // Strips the data-URL prefix and decodes the base64 so the re-encoded bytes can be inspected.
    const QByteArray clipImage = QByteArray::fromBase64(urls[1].mid(QStringLiteral("data:image/jpeg;base64,").size()).toLatin1());
    EXPECT_TRUE(clipImage.startsWith("\xFF\xD8")) << "clip images are re-encoded as JPEG";
    const QString user = userText(body);
    EXPECT_TRUE(user.startsWith("Saved prefix\n\n" + Prompts::shared().aiAssist.transcriptFraming + "\n\nthe transcript\n\n# Clipboard items captured during this recording"));
    EXPECT_TRUE(user.contains("copied text"));
    EXPECT_TRUE(user.contains("attached as image input below"));
}

TEST_F(AIAssistTest, ClipContextKeepsTheOldestOfWhatTheStoreGivesWithinTheLimits)
{
    // 60 text clips in the period: the store gives the 50 newest (11..60), of which the 10 oldest go.
    QList<qint64> ids;
    for (int i = 1; i <= 60; ++i)
        ids << addClip(QStringLiteral("text %1").arg(i), kNow - 1000 + i);
    // A start 2000 s back covers all 60 clips, which lie one second apart from 999 s to 940 s
    // before kNow.
    AIAssistWindowController::ClipContext context = controller->gatherRecordingClipContext(at(kNow - 2000));
    ASSERT_TRUE(context.textBlock);
    QStringList headings;
    // Headings read "## Clip #<id> — …". section(' ', 2, 2) takes the third space-separated field,
    // the #<id> token.
    for (const QString& line : context.textBlock->split('\n'))
        if (line.startsWith("## Clip #"))
            headings << line.section(' ', 2, 2);
    QStringList expected;
    // ids[10] to ids[19] are texts 11 to 20, the ten oldest of those 50, in ascending order.
    for (int i = 10; i < 20; ++i)
        expected << "#" + QString::number(ids[i]);
    EXPECT_EQ(headings, expected);
    EXPECT_TRUE(context.images.isEmpty());
}

// Texts are taken oldest first, so t0 to t9 fill the ten text slots, and t10 and the texts after
// it stay out. Of the three images, only the two oldest are listed and attached.
TEST_F(AIAssistTest, ClipContextTakesTwoImagesAndTenTextsAndSkipsOwnAndUnreadableRecords)
{
    const double base = kNow - 500;
    for (int i = 0; i < 12; ++i)
        addClip(QStringLiteral("t%1").arg(i), base + i);
    const qint64 image1 = addImage(base + 20, png(4, 4));
    const qint64 image2 = addImage(base + 21, png(4, 4, Qt::blue));
    const qint64 image3 = addImage(base + 22, png(4, 4, Qt::green));
    addClip("own transcript", base + 30, QStringLiteral("Veskel Voice"));
    addClip("an app merely named so", base + 31, QStringLiteral("MYVESKELAPP"));
    const qint64 anonymous = addClip("no source", base + 32, std::nullopt);

    // A start one second before the first clip puts all eighteen clips inside the period.
    const auto context = controller->gatherRecordingClipContext(at(base - 1));
    ASSERT_TRUE(context.textBlock);
    const QString block = *context.textBlock;
    EXPECT_EQ(context.images.size(), 2);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(block.contains(QStringLiteral("\nt%1\n").arg(i))) << i;
    EXPECT_FALSE(block.contains("\nt10\n"));
    EXPECT_FALSE(block.contains("own transcript"));
    EXPECT_FALSE(block.contains("merely named"));
    EXPECT_FALSE(block.contains(QStringLiteral("#%1 ").arg(anonymous))) << "the 11th text clip is not sent";
    EXPECT_TRUE(block.contains(QStringLiteral("- Clip #%1 — Viewer — ").arg(image1)));
    EXPECT_TRUE(block.contains(QStringLiteral("- Clip #%1 — Viewer — ").arg(image2)));
    EXPECT_FALSE(block.contains(QStringLiteral("#%1 ").arg(image3)));

    // A media file name that leads out of the folder is not read, even when the file exists.
    QFile outside(tmp.path() + "/outside.png");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(png(4, 4));
    outside.close();
    // Points the two listed images at a name outside the media folder and at a name with no file.
    // Neither can be read, so no image is attached, yet image1 is still listed in the text block.
    manager.dbQueue()->write([&](Database& db) {
        db.execute("UPDATE clips SET media_file_name = '../outside.png' WHERE id = ?", { image1 });
        db.execute("UPDATE clips SET media_file_name = 'missing.png' WHERE id = ?", { image2 });
    });
    const auto broken = controller->gatherRecordingClipContext(at(base - 1));
    EXPECT_TRUE(broken.images.isEmpty());
    EXPECT_TRUE(broken.textBlock->contains(QStringLiteral("- Clip #%1 — Viewer — ").arg(image1)));
}

// Four cases give no block: no start, a start after the clock's time, a database whose clips table
// is gone, and no clip store. The database error does not escape as an exception. The positive
// check in between shows the clip itself lies within the period.
TEST_F(AIAssistTest, ClipContextIsEmptyWithoutStartInTheFutureWithoutStoreOrOnDatabaseError)
{
    addClip("x", kNow - 10);
    EXPECT_FALSE(controller->gatherRecordingClipContext(std::nullopt).textBlock);
    EXPECT_FALSE(controller->gatherRecordingClipContext(at(kNow + 5)).textBlock);
    EXPECT_TRUE(controller->gatherRecordingClipContext(at(kNow - 60)).textBlock);
    manager.dbQueue()->write([](Database& db) { db.execute("DROP TABLE clips"); });
    EXPECT_FALSE(controller->gatherRecordingClipContext(at(kNow - 60)).textBlock);
    controller->setClipStore(nullptr);
    EXPECT_FALSE(controller->gatherRecordingClipContext(at(kNow - 60)).textBlock);
}

TEST_F(AIAssistTest, TextClipsAreCutAtSixHundredUserPerceivedCharacters)
{
    // "e" with a combining accent: two code units, one character.
    const QString e = QStringLiteral("e\u0301");
    ClipRecord clip;
    clip.id = 12;
    clip.contentType = "text";
    // The source carries surrounding spaces and a newline, and the heading shows it trimmed as
    // Browser.
    clip.sourceApp = QStringLiteral("  Browser \n");
    clip.createdAt = kNow;
    // 600 such characters are 1200 code units and are still kept whole, because the limit counts
    // characters, not code units.
    clip.textContent = e.repeated(600);
    const QString whole = *AIAssistWindowController::formatClipContextBlock({ clip }, {}, 0);
    EXPECT_TRUE(whole.endsWith("\n" + e.repeated(600)));
    EXPECT_TRUE(whole.contains("\n## Clip #12 — Browser — "));

    // Leading spaces and the trailing newline are trimmed first, which leaves 601 characters. The
    // first 600 are kept, and a note gives the original count.
    clip.textContent = "  " + e.repeated(601) + "\n";
    const QString cut = *AIAssistWindowController::formatClipContextBlock({ clip }, {}, 0);
    EXPECT_TRUE(cut.endsWith("\n" + e.repeated(600) + "\n…(truncated, original 601 chars)"));

    // Without an id or a source, the heading shows #? and no empty source segment. Whitespace-only
    // text is reported as an empty text clip, and an empty list yields no block at all.
    clip.id.reset();
    clip.sourceApp.reset();
    clip.textContent = QStringLiteral("   ");
    const QString empty = *AIAssistWindowController::formatClipContextBlock({ clip }, {}, 0);
    EXPECT_TRUE(empty.contains("\n## Clip #? — ")) << qPrintable(empty);
    EXPECT_FALSE(empty.contains("#? — —"));
    EXPECT_TRUE(empty.endsWith("\n_(empty text clip)_"));
    EXPECT_FALSE(AIAssistWindowController::formatClipContextBlock({}, {}, 0));
}

// Each case runs one streamed answer to its end and checks the entry's response and state. It also
// checks the status label, which shows error text with a red tint or else the entry's timestamp.
// Finally it checks the answer view before and after a tab round trip.
TEST_F(AIAssistTest, StreamingEndsEachEntryInItsFinalState)
{
    struct Case {
        const char* name;
        QList<QByteArray> events;
        bool dropAfterEvents; // the connection breaks after what was sent
        QString response;
        AIAssistEntry::State state;
        QString markdown; // what the answer view shows once the entry is shown again
    };
    const Case cases[] = {
        { "done", { FakeAnswer::chatDelta("Hel"), FakeAnswer::chatDelta("lo"), "data: [DONE]\n\n" }, false, "Hello", AIAssistEntry::State::done, "Hello" },
        { "empty", { "data: [DONE]\n\n" }, false, "", AIAssistEntry::State::done, "_(empty response)_" },
        { "failure after text", { FakeAnswer::chatDelta("partial") }, true, "partial", AIAssistEntry::State::error, "partial" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray body;
        for (const QByteArray& e : c.events)
            body += e;
        fake.enqueue("POST", "/v1/chat/completions",
            c.dropAfterEvents ? FakeAnswer::drop(body + QByteArray(64, ' '), int(body.size())) : FakeAnswer::events(c.events));
        controller->askAI("question");
        const auto entry = controller->entries().back();
        // The status already reads Streaming… when askAI returns, before any chunk has been
        // processed.
        EXPECT_EQ(controller->window()->statusLabel()->text(), "Streaming…");
        ASSERT_TRUE(TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000));
        EXPECT_EQ(entry->response, c.response);
        EXPECT_EQ(entry->state, c.state);
        const QString status = controller->window()->statusLabel()->text();
        if (c.state == AIAssistEntry::State::error) {
            EXPECT_TRUE(status.startsWith("Error: ")) << qPrintable(status);
            EXPECT_EQ(status, "Error: " + entry->errorMessage);
            EXPECT_TRUE(controller->window()->statusLabel()->styleSheet().contains("rgba(255,69,58"));
        } else {
            EXPECT_EQ(status, AIAssistWindowController::formattedTimestamp(entry->createdAt));
        }
        // The end itself does not render again: an empty answer stays empty until shown anew.
        EXPECT_EQ(controller->window()->responseWebView()->markdown(), c.response);
        // Switching to history and back renders the current entry anew, and that is when an empty
        // answer gets its placeholder.
        controller->switchTo(AIAssistWindowController::Tab::history);
        controller->switchTo(AIAssistWindowController::Tab::answer);
        EXPECT_EQ(controller->window()->responseWebView()->markdown(), c.markdown);
    }
}

// The first stream never ends; asking again marks it done at once with "par" kept. The 50 ms spin
// then shows that no late chunk from the first connection lands in either entry.
TEST_F(AIAssistTest, ASecondQuestionEndsTheFirstAsDoneWithItsPartialAnswer)
{
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("par") }, true));
    controller->askAI("first");
    const auto first = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return first->response == "par"; }, 10000));

    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("second answer"), "data: [DONE]\n\n" }));
    controller->askAI("second");
    EXPECT_EQ(first->state, AIAssistEntry::State::done);
    const auto second = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return second->state == AIAssistEntry::State::done; }, 10000));
    TestWait::spin(50);
    EXPECT_EQ(first->response, "par");
    EXPECT_EQ(second->response, "second answer");
    // The second entry, index 1, is the one shown.
    EXPECT_EQ(controller->currentIndex(), 1);
    EXPECT_EQ(controller->window()->responseWebView()->markdown(), "second answer");
}

// Without a device token, nothing is sent, and the entry ends in error with the bolded message in
// the answer view. A credentials change in the middle of a stream also ends the entry in error,
// keeping the text received so far.
TEST_F(AIAssistTest, SignedOutAndCredentialChangeEndInError)
{
    Settings::shared().setVeskelDeviceToken(QString());
    controller->askAI("question");
    const auto signedOut = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return signedOut->state != AIAssistEntry::State::streaming; }, 5000));
    EXPECT_EQ(signedOut->state, AIAssistEntry::State::error);
    EXPECT_EQ(controller->window()->responseWebView()->markdown(), "**Error:** " + signedOut->errorMessage);
    EXPECT_TRUE(fake.requests("POST", "/v1/chat/completions").isEmpty());

    Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("so far") }, true));
    controller->askAI("question");
    const auto changed = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return changed->response == "so far"; }, 10000));
    session.credentialsChanged();
    ASSERT_TRUE(TestWait::until([&] { return changed->state != AIAssistEntry::State::streaming; }, 5000));
    EXPECT_EQ(changed->state, AIAssistEntry::State::error);
    EXPECT_EQ(changed->response, "so far");
}

// Three finished entries, the middle one with an attachment title. The window opens at 600×480
// with a 520×400 minimum and stays on top.
TEST_F(AIAssistTest, WindowShowsTabsChipHistoryAndOlderEntries)
{
    for (int i = 0; i < 3; ++i) {
        fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("answer %1").arg(i)), "data: [DONE]\n\n" }));
        controller->askAI(QStringLiteral("prompt %1").arg(i), std::nullopt,
            i == 1 ? std::optional<QString>(QStringLiteral("Editor — notes.txt")) : std::nullopt);
        const auto entry = controller->entries().back();
        ASSERT_TRUE(TestWait::until([&] { return entry->state == AIAssistEntry::State::done; }, 10000));
    }
    AIAssistWindow* window = controller->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(600, 480));
    EXPECT_EQ(window->minimumSize(), QSize(520, 400));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->tabs()->tabText(1), "History (3)");
    EXPECT_FALSE(window->attachmentChip()->isVisible());

    window->tabs()->setCurrentIndex(int(AIAssistWindowController::Tab::history));
    EXPECT_EQ(controller->currentTab(), AIAssistWindowController::Tab::history);
    EXPECT_FALSE(window->answerContainer()->isVisible());
    ASSERT_EQ(window->historyTableView()->count(), 3);
    // Row 0 holds the cell of the newest entry.
    auto* top = qobject_cast<AIAssistHistoryCell*>(window->historyTableView()->itemWidget(window->historyTableView()->item(0)));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->promptText(), "prompt 2");

    // The bottom row is the oldest entry.
    controller->historyRowClicked(2);
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(controller->currentTab(), AIAssistWindowController::Tab::answer);
    EXPECT_EQ(window->responseWebView()->markdown(), "answer 0");
    controller->historyRowClicked(1);
    EXPECT_TRUE(window->attachmentChip()->isVisible());
    EXPECT_EQ(window->attachmentLabel()->toolTip(), "Editor — notes.txt");
    EXPECT_FALSE(window->attachmentImageView()->pixmap().isNull()) << "the paperclip stands in for a thumbnail";
    controller->historyRowClicked(3); // outside the rows
    // A row index past the end changes nothing, so entry 1 stays shown.
    EXPECT_EQ(controller->currentIndex(), 1);
    controller->switchTo(AIAssistWindowController::Tab::history);
    controller->historyRowDoubleClicked(2);
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(controller->currentTab(), AIAssistWindowController::Tab::answer);
    controller->switchTo(AIAssistWindowController::Tab::history);
    // With no segment selected, the controller falls back to the answer tab.
    controller->segmentChanged(-1); // no segment selected
    EXPECT_EQ(controller->currentTab(), AIAssistWindowController::Tab::answer);

    // While an older entry is shown, a newer one streams without touching the answer or status.
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("fresh") }, true));
    controller->askAI("prompt 3");
    const auto streaming = controller->entries().back();
    // With a fourth entry added, row 3 is now the oldest entry, index 0.
    controller->historyRowClicked(3);
    const QString status = window->statusLabel()->text();
    ASSERT_TRUE(TestWait::until([&] { return streaming->response == "fresh"; }, 10000));
    EXPECT_EQ(window->responseWebView()->markdown(), "answer 0");
    EXPECT_EQ(window->statusLabel()->text(), status);

    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(streaming->state, AIAssistEntry::State::streaming) << "closing hides only";
}

// configure maps each state to a symbol name and a preview. While streaming, the preview is the
// partial text or Streaming…; when done, it is the response; on error, it is Error: plus the
// message, whatever partial text was received.
TEST_F(AIAssistTest, HistoryCellsShowStateIconAndPreview)
{
    AIAssistEntry entry("prompt", std::nullopt, QImage());
    AIAssistHistoryCell cell;
    struct Case {
        AIAssistEntry::State state;
        QString response;
        const char* symbol;
        QString preview;
    };
    const Case cases[] = {
        { AIAssistEntry::State::streaming, "", "ellipsis.circle", "Streaming…" },
        { AIAssistEntry::State::streaming, "so far", "ellipsis.circle", "so far" },
        { AIAssistEntry::State::done, "", "checkmark.circle", "" },
        { AIAssistEntry::State::error, "partial", "exclamationmark.circle", "Error: it broke" },
    };
    entry.errorMessage = "it broke";
    for (const Case& c : cases) {
        entry.state = c.state;
        entry.response = c.response;
        cell.configure(entry);
        EXPECT_EQ(cell.stateSymbol(), c.symbol);
        EXPECT_EQ(cell.previewText(), c.preview);
    }
}

// Copy takes the partial answer while it is still streaming, clearing the pasteboard first. The
// label still reads Copied after 1.1 s of manual-clock time and reads Copy again after 1.3 s, so
// the hand-advanced test clock decides when it resets.
TEST_F(AIAssistTest, CopyPutsTheAnswerSoFarOnTheClipboardAndSaysCopiedForAMoment)
{
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("half an answer") }, true));
    controller->askAI("question");
    const auto entry = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return !entry->response.isEmpty(); }, 10000));
    QToolButton* copy = controller->window()->copyButton();
    copy->click();
    EXPECT_EQ(pasteboard.text(PasteboardType::string), "half an answer");
    EXPECT_EQ(pasteboard.ops.front(), "clear");
    EXPECT_EQ(copy->text(), "Copied");
    clock.advance(1.1);
    EXPECT_EQ(copy->text(), "Copied");
    clock.advance(0.2);
    EXPECT_EQ(copy->text(), "Copy");
}

// A second thread holds a database read until askAI returns or 20 seconds pass. If askAI read the
// database on the main thread, it would block until that timeout and heldTooLong would be set.
TEST_F(AIAssistTest, TheClipContextIsGatheredOffTheMainThread)
{
    addClip("copied while speaking", kNow - 30);
    // Another thread holds the database: a read on the main thread would wait for it.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, askReturned = false, heldTooLong = false;
    std::thread holder([&] {
        manager.dbQueue()->read([&](Database&) {
            std::unique_lock lock(m);
            holding = true;
            cv.notify_all();
            heldTooLong = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return askReturned; });
        });
    });
    {
        std::unique_lock lock(m);
        // Asking waits until the holder is inside its read, so the database is busy for the whole
        // of askAI.
        cv.wait(lock, [&] { return holding; });
    }
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("ok"), "data: [DONE]\n\n" }));
    controller->askAI("the transcript", std::nullopt, std::nullopt, QImage(), std::nullopt, at(kNow - 60));
    {
        std::lock_guard lock(m);
        askReturned = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_FALSE(heldTooLong) << "asking waited for the database on the main thread";
    EXPECT_EQ(controller->window()->statusLabel()->text(), "Streaming…");

    const auto entry = controller->entries().back();
    // Once the holder lets go, the background gathering finishes and the request carries the clip.
    ASSERT_TRUE(TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000));
    const auto requests = fake.requests("POST", "/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(userText(requests.first().json()).contains("copied while speaking"));
}

// Both asks start gathering context in the background. The second ends the first as done before
// the first has sent anything, so only one request reaches the service, and it carries the second
// prompt.
TEST_F(AIAssistTest, AQuestionAskedWhileTheFormerGathersItsContextSendsOnlyItself)
{
    addClip("clip", kNow - 30);
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("second"), "data: [DONE]\n\n" }));
    controller->askAI("first", std::nullopt, std::nullopt, QImage(), std::nullopt, at(kNow - 60));
    controller->askAI("second", std::nullopt, std::nullopt, QImage(), std::nullopt, at(kNow - 60));
    const auto first = controller->entries().front();
    const auto second = controller->entries().back();
    EXPECT_EQ(first->state, AIAssistEntry::State::done);
    ASSERT_TRUE(TestWait::until([&] { return second->state != AIAssistEntry::State::streaming; }, 10000));
    TestWait::spin(50);
    const auto requests = fake.requests("POST", "/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(userText(requests.first().json()).contains("second"));
    EXPECT_EQ(second->response, "second");
}

// The window keeps its size and moves above, beside or below the panel when there is room. When it
// cannot fit whole, it is cut shorter or narrower, even below its minimum. Only when no side has
// room does it go to the top of the area at its minimum height, with the panel allowed over it.
TEST(AIAssistPlacement, TheWindowKeepsClearOfThePanelWhereThereIsRoomElseCoversAsLittleAsItCan)
{
    const QSize minimum(AIAssistWindow::minimumWidth, AIAssistWindow::minimumHeight);
    const QRect tall(0, 0, 1280, 1024), wide(0, 0, 1280, 720), scaled(0, 0, 720, 450); // 1440x900 at scale 2
    struct Case {
        const char* name;
        QRect area, window, panel, expected;
        bool panelOver;
    };
    // Every move leaves an 8-pixel gap. Over a panel whose top is at y 780, a 480-high window goes
    // to 780 − 8 − 480 = 292. Beside a panel starting at x 700, a 600-wide window goes to 700 − 8
    // − 600 = 92. Above a panel at y 484 with too little room, it is cut to a height of 484 − 8 =
    // 476 from the top.
    const Case cases[] = {
        { "apart: unchanged", tall, QRect(340, 100, 600, 480), QRect(400, 780, 480, 230), QRect(340, 100, 600, 480), true },
        { "over the panel's top row: moved above it", tall, QRect(340, 400, 600, 480), QRect(400, 780, 480, 230),
            QRect(340, 292, 600, 480), true },
        { "a tall panel: beside it on the left", tall, QRect(340, 100, 600, 480), QRect(700, 300, 480, 700),
            QRect(92, 100, 600, 480), true },
        { "a tall panel on the left: beside it on the right", tall, QRect(100, 100, 600, 480), QRect(20, 300, 480, 700),
            QRect(508, 100, 600, 480), true },
        { "a panel at the top: below it", tall, QRect(340, 100, 600, 480), QRect(100, 20, 1080, 230),
            QRect(340, 258, 600, 480), true },
        { "less room above than its height: shortened above the panel", wide, QRect(340, 120, 600, 480),
            QRect(400, 484, 480, 230), QRect(340, 0, 600, 476), true },
        { "no room for its minimum: shorter than that above the panel", scaled, QRect(60, 0, 600, 450),
            QRect(130, 214, 460, 230), QRect(60, 0, 600, 206), true },
        { "no room for its minimum beside a tall panel: narrower than that", scaled, QRect(60, 0, 600, 450),
            QRect(400, 20, 200, 420), QRect(0, 0, 392, 450), true },
        { "no room anywhere: at the top", tall, QRect(200, 300, 600, 480), QRect(100, 100, 1080, 900),
            QRect(200, 0, 600, 400), false },
    };
    for (const Case& c : cases) {
        const QRect placed = AIAssistPlacement::place(c.window, minimum, c.panel, c.area);
        EXPECT_EQ(placed, c.expected) << c.name;
        EXPECT_TRUE(c.area.contains(placed)) << c.name;
        EXPECT_EQ(AIAssistPlacement::panelGoesOver(placed, minimum, c.panel, c.area), c.panelOver) << c.name;
        // Wherever panelOver is expected, the placed window must not touch the panel.
        if (c.panelOver)
            EXPECT_FALSE(placed.intersects(c.panel)) << c.name;
    }
    // Moved clear of the panel by the user, the window has the panel over it again wherever it is.
    EXPECT_TRUE(AIAssistPlacement::panelGoesOver(QRect(0, 0, 600, 200), minimum, QRect(130, 214, 460, 230), scaled));
}

// Samples the grabbed window. Each tab's left edge must be dark, with lightness under 110, and its
// rectangle must hold more than five light pixels, over 170, as text. Then, with no web engine, a
// fallback label says the answer cannot be shown and mentions Copy, which still copies the raw
// markdown.
TEST_F(AIAssistTest, TheTabSwitchIsDarkAndTheAnswerAreaSaysWhenItCannotShowTheAnswer)
{
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta("**the answer**"), "data: [DONE]\n\n" }));
    controller->askAI("question");
    const auto entry = controller->entries().back();
    ASSERT_TRUE(TestWait::until([&] { return entry->state == AIAssistEntry::State::done; }, 10000));
    AIAssistWindow* window = controller->window();

    // Both segments are drawn dark on the window, with light text.
    QTabBar* tabs = window->tabs();
    const QImage shot = window->grab().toImage();
    for (int i = 0; i < 2; ++i) {
        // Tab rectangles are in tab-bar coordinates; translating them by the bar's offset in the
        // window lines them up with the grab.
        const QRect r = tabs->tabRect(i).translated(tabs->mapTo(window, QPoint(0, 0)));
        const QColor fill = shot.pixelColor(r.left() + 3, r.center().y());
        EXPECT_LT(fill.lightness(), 110) << "tab " << i << " " << fill.name().toStdString();
        int light = 0;
        for (int x = r.left(); x <= r.right(); ++x)
            for (int y = r.top(); y <= r.bottom(); ++y)
                light += shot.pixelColor(x, y).lightness() > 170;
        EXPECT_GT(light, 5) << "tab " << i << " has readable text";
    }

    // No web engine: the answer area says so, and Copy still holds the answer.
    MarkdownWebView* view = window->responseWebView();
    ASSERT_FALSE(view->hasEngine());
    ASSERT_TRUE(view->fallbackLabel());
    EXPECT_TRUE(view->fallbackLabel()->isVisible());
    EXPECT_EQ(view->fallbackLabel()->text(), AIAssistWindow::answerUnavailableText());
    EXPECT_TRUE(view->fallbackLabel()->text().contains("Copy"));
    controller->copyTapped();
    EXPECT_EQ(pasteboard.text(PasteboardType::string), "**the answer**");
}

// Running exec and quitting from a queued call fires aboutToQuit while the application still
// exists. By then the controller must have deleted the window and its web view, as checked through
// QPointer, and ended the unanswered entry.
TEST_F(AIAssistTest, QuittingDeletesTheWindowAndItsAnswer)
{
    controller->askAI("question");
    QPointer<AIAssistWindow> window = controller->window();
    ASSERT_TRUE(window);
    QPointer<MarkdownWebView> view = window->responseWebView();
    // The application's exec ends: aboutToQuit runs while the application object still exists.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_FALSE(window);
    EXPECT_FALSE(view);
    EXPECT_FALSE(controller->window());
    EXPECT_NE(controller->entries().back()->state, AIAssistEntry::State::streaming);
}
