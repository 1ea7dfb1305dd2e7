/*
 * Collects a reply's body under a byte limit. A shared state holds the bytes read so far and a
 * refusal flag. The read step runs on each readyRead and once more on finished, and the completion
 * then reports the body, or nothing after a refusal.
 */
#include "Services/Http/BoundedReply.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

Q_LOGGING_CATEGORY(lcBoundedReply, "ServiceSession")

namespace {
constexpr qint64 kReadBufferBytes = 256 * 1024;
} // namespace

void BoundedReply::collect(QNetworkReply* reply, qint64 limit, std::function<void(std::optional<QByteArray> body)> done)
{
    struct State {
        QByteArray body;
        bool tooLarge = false;
    };
    auto state = std::make_shared<State>();
    reply->setReadBufferSize(kReadBufferBytes);
    // Refuses when the announced length or the bytes held plus those waiting pass limit. For
    // example, with limit 1000, 900 held and 200 waiting gives 1100, so the reply is refused. Once
    // refused, each later call returns at once, so the final call from finished reads nothing.
    const auto take = [reply, limit, state] {
        if (state->tooLarge)
            return;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((announced.isValid() && announced.toLongLong() > limit) || state->body.size() + reply->bytesAvailable() > limit) {
            state->tooLarge = true;
            state->body = QByteArray();
            qCWarning(lcBoundedReply) << "refused a reply of more than" << limit << "bytes from" << reply->url().path();
            reply->abort(); // finishes the reply
            return;
        }
        state->body += reply->readAll();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, reply, [take, state, done = std::move(done)] {
        take();
        done(state->tooLarge ? std::nullopt : std::optional<QByteArray>(state->body));
    });
}
