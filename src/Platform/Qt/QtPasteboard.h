#pragma once

#include "Platform/Qt/AccumulatingPasteboard.h"

#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPair>
#include <QPointer>

// The system clipboard. The first write after a clear hands the clipboard a new QMimeData; later
// writes add their flavours to it, so the clipboard changes owner once per clear. Our process
// keeps owning the clipboard afterwards.
class QtPasteboard final : public AccumulatingPasteboard {
public:
    int clearContents() override;
    bool copyTextToSelection() override;

private:
    bool publish() override;

    QPointer<QMimeData> m_offer; // what the clipboard holds since the last clear
    bool m_clearPending = false; // emptied at the next turn of the event loop unless written
    QObject m_context;
    int m_changeCount = 0;
};
