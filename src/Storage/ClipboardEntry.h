#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// Kind of a stored record, stored as its text value.
enum class ClipboardContentType { text, image, rtf, html, pdf, file };

QString toString(ClipboardContentType type);
std::optional<ClipboardContentType> clipboardContentTypeFromString(const QString& text);

// What is handed to ClipStore::insert.
struct ClipboardEntry {
    std::optional<qint64> id; // ignored by the insert
    ClipboardContentType contentType = ClipboardContentType::text;
    std::optional<QString> textContent;
    QString dataHash;
    std::optional<QByteArray> rawData; // kept as a media side file
    std::optional<QUrl> fileURL;
    std::optional<QString> sourceApp;
    qint64 byteSize = 0;
    double createdAt = 0; // seconds since 1970
    bool isIndexed = false;
};
