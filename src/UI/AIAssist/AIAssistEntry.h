#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QUuid>

#include <optional>

// One exchange of the AI assist, shared by the stream, the controller's list and the history.
class AIAssistEntry {
public:
    enum class State { error, streaming, done };

    AIAssistEntry(QString prompt, std::optional<QString> attachedWindowSummary, QImage attachedThumbnail,
        QDateTime createdAt = QDateTime::currentDateTime())
        : id(QUuid::createUuid())
        , createdAt(std::move(createdAt))
        , prompt(std::move(prompt))
        , attachedWindowSummary(std::move(attachedWindowSummary))
        , attachedThumbnail(std::move(attachedThumbnail))
    {
    }

    const QUuid id;
    const QDateTime createdAt;
    const QString prompt;
    const std::optional<QString> attachedWindowSummary;
    const QImage attachedThumbnail;
    QString response;
    State state = State::streaming;
    QString errorMessage; // the failure's text, for State::error
};
