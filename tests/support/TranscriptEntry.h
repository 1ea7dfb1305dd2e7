#pragma once

#include "Storage/ClipboardEntry.h"
#include "Storage/ClipRecord.h"
#include "Utilities/Hashing.h"

// A transcript as the recording pipeline stores it: indexed text, its hash and UTF-8 size.
inline ClipboardEntry transcriptEntry(const QString& text, double createdAt,
    const QString& source = QString::fromLatin1(kVoiceSourceApp))
{
    ClipboardEntry e;
    e.contentType = ClipboardContentType::text;
    e.textContent = text;
    e.dataHash = Hashing::sha256(text.toUtf8());
    e.sourceApp = source;
    e.byteSize = text.toUtf8().size();
    e.createdAt = createdAt;
    e.isIndexed = true;
    return e;
}
