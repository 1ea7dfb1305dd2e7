#pragma once

#include "Foundation/Clock.h"
#include "Foundation/Result.h"
#include "Services/AI/TranscriptionReplies.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ClipStore;
class SerialQueue;

// Turns meeting notes the service finished in the background into meeting-notes records, tells
// the user, and acknowledges each stored note so the service drops it. It checks only when asked.
class PendingNotesFetcher : public QObject {
    Q_OBJECT
public:
    // The relay calls a check uses; completions may arrive on any thread. Errors arrive as the
    // text shown to people.
    struct Backend {
        virtual ~Backend() = default;
        virtual void fetchPendingNotes(std::function<void(Result<std::vector<PendingNote>, QString>)> done) = 0;
        virtual void deletePendingNote(const QString& id, std::function<void(std::optional<QString> error)> done) = 0;
    };
    using Notify = std::function<void(const QString& title, const QString& body, const QString& clipHash)>;
    using SignedIn = std::function<bool()>;

    static PendingNotesFetcher& shared();

    PendingNotesFetcher(std::shared_ptr<Backend> backend, Notify notify, SignedIn signedIn, Clock& clock = Clock::shared());
    ~PendingNotesFetcher() override;

    // Set once the database is open; without a store no check runs.
    void setClipStore(ClipStore* store);

    // Starts one check in the background unless one is under way, the user is signed out or there
    // is no store. Main thread.
    void checkNow();
    // Checks at once and again after each delay (seconds).
    void checkSoon(const std::vector<double>& delays);

    bool isChecking() const { return m_isChecking; }

    // "# Meeting Notes", a blank line, then the notes.
    static QString clipText(const QString& notes);
    static QString clipText(const PendingNote& note);
    // The first count characters (grapheme clusters), never splitting one.
    static QString prefixCharacters(const QString& text, int count);
    // The body of "Meeting notes ready": the first 140 characters of the notes as plain text.
    static QString notificationBody(const QString& notes);

private:
    struct Check;
    void runCheck(std::shared_ptr<Check> check);
    void handleNote(std::shared_ptr<Check> check);
    void finishCheck();

    std::shared_ptr<Backend> m_backend;
    Notify m_notify;
    SignedIn m_signedIn;
    Clock& m_clock;
    std::unique_ptr<SerialQueue> m_queue;
    ClipStore* m_clipStore = nullptr;
    bool m_isChecking = false;
};
