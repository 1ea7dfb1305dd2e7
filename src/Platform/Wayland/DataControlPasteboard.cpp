/*
 * Offers this program's clipboard contents to the compositor through a data-control device made at
 * construction. Each publish gathers the accumulated flavours, text and file paths into a new
 * Source. That Source answers send requests by writing into the reader's pipe on a detached
 * thread, and it is freed only when the compositor cancels it. A clear waits for the next turn of
 * the event loop, so a write right after it replaces the selection once instead of twice.
 */
#include "Platform/Wayland/DataControlPasteboard.h"

#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace {
// Writes bytes into a reader's pipe and closes it, off the main thread: a slow reader blocks only
// this. A reader that closes early gets no more and does not end the program.
void writeAndClose(int fd, QByteArray bytes)
{
    // The bytes are moved into the thread, so the pasteboard may change while a reader is still
    // fed. Blocking SIGPIPE on this thread makes a write to a closed pipe fail with EPIPE instead,
    // which ends the loop.
    std::thread([fd, bytes = std::move(bytes)] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        qsizetype done = 0;
        // A write may take only part of the bytes: the loop resumes at done, retries on EINTR and
        // gives up on any other error or a zero return.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fd);
    }).detach();
}
} // namespace

// What one data-control source offers; freed when the compositor cancels it.
struct DataControlPasteboard::Source {
    QList<QPair<QString, QByteArray>> flavours;

    static void send(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd)
    {
        const auto* self = static_cast<Source*>(data);
        const QString type = QString::fromUtf8(mimeType);
        // Only an exact match of the MIME type string is served. An unknown type gets its pipe
        // closed at once, so the reader sees an empty result instead of waiting.
        for (const auto& [offered, bytes] : self->flavours)
            if (offered == type) {
                writeAndClose(fd, bytes);
                return;
            }
        ::close(fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* source)
    {
        // The Source lives from makeSource until this cancel, held only as the listener's data.
        delete static_cast<Source*>(data);
        zwlr_data_control_source_v1_destroy(source);
    }
};

namespace {
// Other programs' offers are not read here.
void dropOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    zwlr_data_control_offer_v1_destroy(offer);
}
void ignoreSelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) { }
void finished(void*, zwlr_data_control_device_v1*) { }
} // namespace

DataControlPasteboard::DataControlPasteboard(WaylandClipboardConnection& connection)
    : m_connection(connection)
{
    // The order follows the device listener: data_offer, selection, finished, primary_selection.
    // Both selection events go to the same no-op.
    static const zwlr_data_control_device_v1_listener listener = { &dropOffer, &ignoreSelection, &finished,
        &ignoreSelection };
    m_device = zwlr_data_control_manager_v1_get_data_device(connection.dataControl(), connection.seat());
    zwlr_data_control_device_v1_add_listener(m_device, &listener, this);
    // Flushed so the device request reaches the compositor without waiting for a later write.
    connection.flush();
}

DataControlPasteboard::~DataControlPasteboard()
{
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
}

QList<QPair<QString, QByteArray>> DataControlPasteboard::textFlavours(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The same UTF-8 bytes are listed under MIME names and under X11-style target names, so
    // readers of either kind find one.
    return { { QStringLiteral("text/plain;charset=utf-8"), utf8 }, { QStringLiteral("text/plain"), utf8 },
        { QStringLiteral("UTF8_STRING"), utf8 }, { QStringLiteral("STRING"), utf8 }, { QStringLiteral("TEXT"), utf8 } };
}

zwlr_data_control_source_v1* DataControlPasteboard::makeSource(const QList<QPair<QString, QByteArray>>& flavours)
{
    static const zwlr_data_control_source_v1_listener listener = { &Source::send, &Source::cancelled };
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(m_connection.dataControl());
    auto* offer = new Source { flavours };
    zwlr_data_control_source_v1_add_listener(source, &listener, offer);
    for (const auto& flavour : flavours)
        zwlr_data_control_source_v1_offer(source, flavour.first.toUtf8().constData());
    return source;
}

int DataControlPasteboard::clearContents()
{
    forgetWrites();
    // Emptied only when nothing is written in its place before the event loop turns, so a clear
    // and a write are one change of owner.
    if (!m_clearPending) {
        m_clearPending = true;
        // With m_context as the timer's context, the callback is dropped if this pasteboard is
        // destroyed first. Because publish clears m_clearPending, a write before the loop turns
        // makes the callback a no-op.
        QTimer::singleShot(0, &m_context, [this] {
            if (!std::exchange(m_clearPending, false))
                return;
            zwlr_data_control_device_v1_set_selection(m_device, nullptr);
            m_connection.flush();
        });
    }
    // The count rises at the call, even though the selection empties only later.
    return ++m_changeCount;
}

bool DataControlPasteboard::publish()
{
    m_clearPending = false;
    QList<QPair<QString, QByteArray>> flavours = m_flavours;
    if (m_hasText)
        flavours += textFlavours(m_text);
    if (!m_paths.isEmpty()) {
        QByteArray uris;
        for (const QString& path : m_paths)
            uris += QUrl::fromLocalFile(path).toEncoded() + "\r\n";
        flavours.append({ mimeType(PasteboardType::fileNames), uris });
    }
    zwlr_data_control_device_v1_set_selection(m_device, makeSource(flavours));
    m_connection.flush();
    ++m_changeCount;
    return true;
}

bool DataControlPasteboard::copyTextToSelection()
{
    // set_primary_selection exists only from version 2 of the protocol. Without it, or without
    // text, false tells the caller that nothing was set.
    if (!m_hasText || m_connection.dataControlVersion() < 2)
        return false;
    zwlr_data_control_device_v1_set_primary_selection(m_device, makeSource(textFlavours(m_text)));
    m_connection.flush();
    return true;
}
