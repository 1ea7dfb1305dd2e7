/*
 * Builds requests and reads reply heads, matching header names without regard to case.
 */
#include "Services/Http/ServiceRequest.h"

#include <QFile>

std::optional<QByteArray> ServiceResponseHead::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

void ServiceRequest::setHeader(const QByteArray& name, const QByteArray& value)
{
    // Replaces the first entry matching regardless of case, so setting "content-type" after
    // "Content-Type" leaves a single entry.
    for (auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    headers.append({ name, value });
}

void ServiceRequest::setJsonBody(const QByteArray& json)
{
    setHeader("Content-Type", "application/json");
    body = json;
}

void ServiceRequest::setBodyFile(const QString& path)
{
    // The file opens only when the session calls this on its own thread. An unopenable path yields
    // null, which start() turns into invalidRequest.
    bodyDevice = [path]() -> std::unique_ptr<QIODevice> {
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::ReadOnly))
            return nullptr;
        return file;
    };
}
