#pragma once

#include "Platform/Pasteboard.h"

#include <QList>
#include <QPair>

// The system clipboard. Each write hands the clipboard one new QMimeData holding every flavour
// written since the last clear. Our process keeps owning the clipboard afterwards.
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
    int m_changeCount = 0;
};
