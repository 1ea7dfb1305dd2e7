#pragma once

#include "Platform/Pasteboard.h"

#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPair>
#include <QPointer>

// The system clipboard. The first write after a clear hands the clipboard a new QMimeData; later
// writes add their flavours to it, so the clipboard changes owner once per clear. Our process
// keeps owning the clipboard afterwards.
class QtPasteboard final : public Pasteboard {
public:
    int clearContents() override;
    bool setString(const QString& text, PasteboardType type) override;
    bool setData(const std::optional<QByteArray>& data, PasteboardType type) override;
    bool setPropertyList(const QStringList& list, PasteboardType type) override;
    bool copyTextToSelection() override;

private:
    bool publish();

    QList<QPair<QString, QByteArray>> m_flavours;
    QString m_text;
    bool m_hasText = false;
    QStringList m_paths;
    QPointer<QMimeData> m_offer; // what the clipboard holds since the last clear
    bool m_clearPending = false; // emptied at the next turn of the event loop unless written
    QObject m_context;
    int m_changeCount = 0;
};
