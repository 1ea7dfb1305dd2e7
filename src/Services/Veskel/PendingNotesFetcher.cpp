/*
 * Pulls finished meeting notes from the relay, saves each one as a text clip unless a clip with
 * the same SHA-256 hash already exists, and tells the user about each clip it newly saves. It then
 * asks the relay to delete each note. checkNow runs on the main thread and raises m_isChecking.
 * The fetch completion moves the notes into a shared Check, which also holds the store and a
 * cursor, and hands it to the serial queue. There handleNote walks the notes one at a time and
 * re-queues itself only after each delete completes. finishCheck lowers m_isChecking on the main
 * thread, so a new check starts only after the last one has drained, and every asynchronous hop
 * holds a QPointer so a destroyed fetcher ends the chain.
 */
#include "Services/Veskel/PendingNotesFetcher.h"

#include "Utilities/MarkdownRenderer.h"

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Services/AI/OpenAIClient.h"
#include "Storage/ClipboardEntry.h"
#include "Storage/ClipRecord.h"
#include "Storage/ClipStore.h"
#include "Utilities/Hashing.h"
#include "Utilities/MarkdownRenderer.h"
#include "Utilities/Settings.h"
#include "Platform/UserNotifier.h"

#include <QLoggingCategory>
#include <QTextBoundaryFinder>

#include <exception>

Q_LOGGING_CATEGORY(lcPendingNotes, "Brinvo")

struct PendingNotesFetcher::Check {
    // Copied from m_clipStore when the check starts, so a later setClipStore does not redirect a
    // check already under way.
    ClipStore* store = nullptr;
    std::vector<PendingNote> notes;
    // Index of the next note to handle; handleNote advances it before doing any work, so a note
    // whose save fails is not retried within the same check.
    size_t next = 0;
};

namespace {

// The relay's pending-notes calls.
class RelayPendingNotes final : public PendingNotesFetcher::Backend {
public:
    // Turns the client's failure into its description text, which is the error form the Backend
    // interface promises.
    void fetchPendingNotes(std::function<void(Result<std::vector<PendingNote>, QString>)> done) override
    {
        OpenAIClient::shared().fetchPendingNotes([done](const Result<std::vector<PendingNote>, OpenAIFailure>& r) {
            using R = Result<std::vector<PendingNote>, QString>;
            done(r.ok() ? R::success(r.value()) : R::failure(r.error().description()));
        });
    }
    // Reports nullopt on success and the failure's description otherwise.
    void deletePendingNote(const QString& id, std::function<void(std::optional<QString>)> done) override
    {
        OpenAIClient::shared().deletePendingNote(id, [done](const Result<Unit, OpenAIFailure>& r) {
            done(r.ok() ? std::nullopt : std::optional<QString>(r.error().description()));
        });
    }
};

} // namespace

// Created on first use and never deleted; its signed-in test is whether AI features are enabled in
// settings.
PendingNotesFetcher& PendingNotesFetcher::shared()
{
    static PendingNotesFetcher* fetcher = new PendingNotesFetcher(
        std::make_shared<RelayPendingNotes>(),
        [](const QString& title, const QString& body, const QString& hash) { UserNotifier::notify(title, body, hash); },
        [] { return Settings::shared().isAIEnabled(); });
    return *fetcher;
}

// The serial queue created here is where handleNote runs, one step at a time, off the main thread.
PendingNotesFetcher::PendingNotesFetcher(std::shared_ptr<Backend> backend, Notify notify, SignedIn signedIn, Clock& clock)
    : m_backend(std::move(backend))
    , m_notify(std::move(notify))
    , m_signedIn(std::move(signedIn))
    , m_clock(clock)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.pending-notes")))
{
}

PendingNotesFetcher::~PendingNotesFetcher() = default;

void PendingNotesFetcher::setClipStore(ClipStore* store)
{
    m_clipStore = store;
}

QString PendingNotesFetcher::clipText(const QString& notes)
{
    // The stored text is hashed to detect duplicates, so changing this layout changes the hash of
    // every note and stops earlier saves from matching.
    return QLatin1String(kMeetingNotesHeading) + QLatin1String("\n\n") + notes;
}

QString PendingNotesFetcher::clipText(const PendingNote& note)
{
    return clipText(note.notes);
}

QString PendingNotesFetcher::notificationBody(const QString& notes)
{
    return prefixCharacters(MarkdownRenderer::plainText(notes), 140);
}

QString PendingNotesFetcher::prefixCharacters(const QString& text, int count)
{
    // Grapheme boundaries keep a combining mark or a multi-code-point emoji together with its
    // base. For example, "abc" with count 2 reaches boundaries 1 and 2 and returns "ab".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype end = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        // The text ran out before count characters: "a" with count 2 returns "a" whole. A count of
        // 0 skips the loop and returns an empty string.
        if (next < 0)
            return text;
        end = next;
        ++seen;
    }
    return text.left(end);
}

void PendingNotesFetcher::checkNow()
{
    // The flag is read and written only on the main thread, which is what lets this check stand
    // without a lock.
    if (m_isChecking || !m_signedIn() || !m_clipStore)
        return;
    m_isChecking = true;
    auto check = std::make_shared<Check>();
    check->store = m_clipStore;
    QPointer<PendingNotesFetcher> self = this;
    m_backend->fetchPendingNotes([self, check](Result<std::vector<PendingNote>, QString> result) {
        if (!self)
            return;
        // A failed fetch still goes through finishCheck, or m_isChecking would stay set and block
        // every later check.
        if (!result.ok()) {
            qCWarning(lcPendingNotes).noquote() << "pending-notes fetch failed:" << result.error();
            self->finishCheck();
            return;
        }
        check->notes = std::move(result).value();
        // The notes are processed on the serial queue rather than on the backend's completion
        // thread.
        self->m_queue->async([self, check] {
            if (self)
                self->handleNote(check);
        });
    });
}

void PendingNotesFetcher::checkSoon(const std::vector<double>& delays)
{
    // Each scheduled call is a full checkNow, so one that fires while a check is still running is
    // dropped. For example, delays {5, 30} give up to three checks.
    checkNow();
    QPointer<PendingNotesFetcher> self = this;
    for (double delay : delays)
        m_clock.schedule(delay, this, [self] {
            if (self)
                self->checkNow();
        });
}

// Handles check->notes[check->next] on the fetcher's queue, then moves on once its
// acknowledgement has finished.
void PendingNotesFetcher::handleNote(std::shared_ptr<Check> check)
{
    QPointer<PendingNotesFetcher> self = this;
    while (check->next < check->notes.size()) {
        const PendingNote& note = check->notes[check->next++];
        const QString text = clipText(note);
        const QByteArray utf8 = text.toUtf8();
        // The hash is taken over the UTF-8 bytes of the full clip text, heading included, so it
        // matches what insert stores as dataHash.
        const QString hash = Hashing::sha256(utf8);

        bool stored = false;
        try {
            stored = check->store->containsHash(hash);
        } catch (const std::exception&) {
            stored = false; // a failed look-up counts as not stored
        }
        // A note found already stored skips saving and notifying but is still acknowledged below.
        // This way a note saved in an earlier check whose delete failed is removed now without a
        // second notification.
        if (!stored) {
            ClipboardEntry entry;
            entry.contentType = ClipboardContentType::text;
            entry.textContent = text;
            entry.dataHash = hash;
            entry.sourceApp = QString::fromLatin1(kVoiceSourceApp);
            entry.byteSize = utf8.size();
            entry.createdAt = m_clock.now();
            entry.isIndexed = true;
            try {
                check->store->insert(entry);
            } catch (const std::exception& e) {
                qCWarning(lcPendingNotes).noquote() << "pending-notes save failed:" << e.what();
                continue; // left on the service for a later check
            }
            // The clip hash goes with the notification so it can point at the saved clip.
            m_notify(QStringLiteral("Meeting notes ready"), notificationBody(note.notes), hash);
        }
        // Without a credential the acknowledgement cannot succeed: keep the note for later.
        if (!m_signedIn())
            continue;
        // Only one delete is outstanding at a time. Its completion re-queues handleNote, and a
        // failed delete is only logged, leaving the note on the service for the next check to find
        // already stored.
        m_backend->deletePendingNote(note.id, [self, check](std::optional<QString> error) {
            if (!self)
                return;
            if (error)
                qCWarning(lcPendingNotes).noquote() << "pending-notes ack failed:" << *error;
            self->m_queue->async([self, check] {
                if (self)
                    self->handleNote(check);
            });
        });
        return;
    }
    // Reached when the cursor passes the last note, including when the fetch returned no notes.
    finishCheck();
}

void PendingNotesFetcher::finishCheck()
{
    QPointer<PendingNotesFetcher> self = this;
    // Cleared on the main thread because checkNow tests the flag there.
    MainThread::post([self] {
        if (self)
            self->m_isChecking = false;
    });
}
