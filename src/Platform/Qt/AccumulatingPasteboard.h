#pragma once

#include "Platform/Pasteboard.h"

#include <QList>
#include <QPair>

// The writes a clipboard offer gathers between two clears: the flavours by MIME type, the plain
// text and the file paths. Each write hands the whole set to publish().
class AccumulatingPasteboard : public Pasteboard {
public:
    bool setString(const QString& text, PasteboardType type) override;
    bool setData(const std::optional<QByteArray>& data, PasteboardType type) override;
    bool setPropertyList(const QStringList& list, PasteboardType type) override;

protected:
    // Offers what was written since the last clear; false when there is no clipboard.
    virtual bool publish() = 0;
    // Forgets what was written, as a clear does.
    void forgetWrites();

    QList<QPair<QString, QByteArray>> m_flavours; // other than the plain text and the paths
    QString m_text;
    bool m_hasText = false;
    QStringList m_paths;
};
