#pragma once

#include "Platform/Qt/AccumulatingPasteboard.h"

#include <QList>
#include <QObject>
#include <QPair>

#include <memory>

class WaylandClipboardConnection;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;

// The clipboard set from the Wayland side through the compositor's data-control protocol, where
// the compositor drops what an Xwayland program offers while a Wayland window is active (KWin).
// The compositor hands the offer on to Xwayland's programs. Each write offers every flavour
// written since the last clear; the source stays ours until another program replaces it.
class DataControlPasteboard final : public AccumulatingPasteboard {
public:
    // connection must offer data-control and a seat, and outlive this.
    explicit DataControlPasteboard(WaylandClipboardConnection& connection);
    ~DataControlPasteboard() override;

    int clearContents() override;
    bool copyTextToSelection() override;

    // The MIME types and bytes a plain text is offered as.
    static QList<QPair<QString, QByteArray>> textFlavours(const QString& text);

private:
    struct Source;
    bool publish() override;
    zwlr_data_control_source_v1* makeSource(const QList<QPair<QString, QByteArray>>& flavours);

    WaylandClipboardConnection& m_connection;
    zwlr_data_control_device_v1* m_device = nullptr;
    bool m_clearPending = false;
    QObject m_context;
    int m_changeCount = 0;
};
