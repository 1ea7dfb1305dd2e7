#pragma once

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The AI clean-up of a stopped voice memo whose raw words have landed: while it runs the raw words
// are kept, with the record they were stored as; its answer (the raw words when it fails or is
// empty) replaces them in the history and is pasted. Skipped, the raw words are pasted at once;
// dropped, its answer goes unused. Main thread only.
class MemoCleanUp : public QObject {
public:
    struct Owner {
        // The cleaned text differs from the raw one: the transcript shows it instead.
        std::function<void(const QString& text)> replaced;
        // The text to paste, stored by now.
        std::function<void(const QString& text)> done;
    };

    // memo is the session's, whose words the clean-up stores again.
    MemoCleanUp(MemoLanding& landing, MemoLanding::Memo& memo, const VoiceTranscriptionService::Relay& relay, Owner owner);
    ~MemoCleanUp() override;

    // The raw words are kept before the clean-up runs; record is where they were stored, none when
    // the store refused them.
    void begin(const QString& raw, std::optional<qint64> record);
    bool isRunning() const { return m_raw.has_value(); }
    // Asks the relay to clean raw up; the answer lands when current still holds then (the session
    // it was asked for waits for it).
    void rewriteAndPaste(const QString& raw, std::function<bool()> current);
    // Ends the clean-up: the raw words, stored now when the store refused them before.
    QString skip();
    // Forgets the clean-up (a raw text stored before it stays stored).
    void drop();

private:
    MemoLanding& m_landing;
    MemoLanding::Memo& m_memo;
    const VoiceTranscriptionService::Relay& m_relay;
    Owner m_owner;
    std::optional<QString> m_raw;
    std::optional<qint64> m_record;
};
