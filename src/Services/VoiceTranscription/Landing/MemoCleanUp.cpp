/*
 * Keeps a stopped memo's raw words and their stored record while the relay polishes them, then
 * lands the answer. begin sets that state, and isRunning reports it. The rewriteAndPaste callback
 * clears it, stores or updates the history and hands the text to the owner. skip and drop end a
 * run early by clearing the same state.
 */
#include "Services/VoiceTranscription/Landing/MemoCleanUp.h"

#include <QLoggingCategory>
#include <QPointer>

#include <utility>

Q_LOGGING_CATEGORY(lcMemoCleanUp, "VoiceTranscription")

MemoCleanUp::MemoCleanUp(MemoLanding& landing, MemoLanding::Memo& memo, const VoiceTranscriptionService::Relay& relay,
    Owner owner)
    : m_landing(landing)
    , m_memo(memo)
    , m_relay(relay)
    , m_owner(std::move(owner))
{
}

MemoCleanUp::~MemoCleanUp() = default;

void MemoCleanUp::begin(const QString& raw, std::optional<qint64> record)
{
    m_raw = raw;
    m_record = record;
}

void MemoCleanUp::rewriteAndPaste(const QString& raw, std::function<bool()> current)
{
    QPointer<MemoCleanUp> self(this);
    // The QPointer lets a callback that arrives after this object is destroyed do nothing. raw is
    // captured by value so the answer can be compared with it.
    m_relay.polish(raw, [self, raw, current = std::move(current)](const Result<QString, QString>& result) {
        if (!self)
            return;
        // A failed or empty answer falls back to raw. For example, an answer of "" pastes raw.
        QString text = raw;
        if (result.ok()) {
            if (!result.value().isEmpty())
                text = result.value();
        } else {
            qCInfo(lcMemoCleanUp).noquote()
                << QStringLiteral("[VoiceTranscription] note polish failed — pasting raw transcript: ") + result.error();
        }
        if (!current())
            return; // cancelled, skipped or replaced meanwhile
        self->m_raw.reset();
        // No record means the store refused raw at landing, so the text is stored afresh. With a
        // record, only a changed text updates it.
        const std::optional<qint64> clipId = std::exchange(self->m_record, std::nullopt);
        if (text != raw)
            self->m_owner.replaced(text);
        // A refused raw text was told at its landing.
        if (!clipId)
            self->m_landing.storeWords(self->m_memo, text);
        else if (text != raw)
            self->m_landing.update(*clipId, raw, text);
        self->m_owner.done(text);
    });
}

QString MemoCleanUp::skip()
{
    // skip needs a running clean-up, because m_raw must hold a value here.
    const QString raw = *std::exchange(m_raw, std::nullopt);
    // A refused raw text was told at its landing.
    if (!std::exchange(m_record, std::nullopt))
        m_landing.storeWords(m_memo, raw);
    return raw;
}

void MemoCleanUp::drop()
{
    m_raw.reset();
    m_record.reset();
}
