#pragma once

#include "Foundation/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Cache of what the AI features need from the interview profile: the prompt status, the interview
// prompt and the assistant prompt. Reads answer from what it holds and start a background refresh
// when the data is older than five minutes or was never fetched; every account change refreshes,
// and a refresh made without a token empties the cache without a request.
class InterviewProfileStore : public QObject {
    Q_OBJECT
public:
    struct Snapshot {
        std::optional<QString> interviewPrompt;
        std::optional<QString> assistantPrompt;
        QString promptStatus = QStringLiteral("none");
        bool operator==(const Snapshot&) const = default;
    };

    static InterviewProfileStore& shared();

    explicit InterviewProfileStore(Clock& clock = Clock::shared(), QObject* parent = nullptr);
    ~InterviewProfileStore() override;

    // The assistant prompt, else the interview prompt.
    std::optional<QString> currentPrompt();
    QString promptStatus() const;

    // The completion receives whether the cache was updated from a reply: on the network thread
    // after a request, at once on the calling thread when none was sent.
    void refresh(std::function<void(bool)> completion = {});
    void refreshIfStale();

    // The cached values a reply body gives, or nothing when it is not a JSON object.
    static std::optional<Snapshot> parseReply(const QByteArray& body);

    static constexpr double maxAge = 300;

private:
    // Shared with replies in flight, which hold it weakly.
    struct Cache {
        std::mutex mutex;
        Snapshot snapshot;
        std::optional<double> fetchedAt;
        // Set while a refresh is in flight, to the credential generation it was built with: a
        // refresh built for an older credential neither blocks the next one nor stores its reply.
        std::optional<quint64> refreshInFlight;
    };

    Clock& m_clock;
    std::shared_ptr<Cache> m_cache = std::make_shared<Cache>();
};
