/*
 * Keeps the list of capture sources of one pa_context, leaving out monitors of sinks, and keeps it
 * current by subscribing to source events. follow() binds the list to a context, request() starts
 * one listing, and onSource() gathers its rows and publishes them on the end-of-list call. An
 * event that arrives during a listing sets m_again, so exactly one more listing follows. m_changed
 * runs only when the published list differs.
 */
#include "Platform/PulseAudio/PulseSourceList.h"

#include <QLoggingCategory>

#include <pulse/pulseaudio.h>

Q_DECLARE_LOGGING_CATEGORY(lcAudioCapture)

struct PulseSourceList::Callbacks {
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        // Any source event, whether new, change or remove, leads to a full new listing.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE)
            return;
        auto* self = static_cast<PulseSourceList*>(userdata);
        // Only one listing runs at a time; an event that comes meanwhile is remembered and taken
        // up when the listing ends.
        if (self->m_listing)
            self->m_again = true;
        else
            self->request();
    }

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseSourceList*>(userdata);
        if (eol == 0) {
            // Sources that monitor a sink are skipped, and a missing description falls back to the
            // name.
            if (info && info->name && info->monitor_of_sink == PA_INVALID_INDEX)
                self->m_gathering.append({ QString::fromUtf8(info->name),
                    QString::fromUtf8(info->description ? info->description : info->name) });
            return;
        }
        if (pa_operation* listing = std::exchange(self->m_listing, nullptr))
            pa_operation_unref(listing); // it ends with this call
        if (eol < 0) {
            // The list so far stays; the next event or follow() asks again.
            qCInfo(lcAudioCapture) << "listing the sources failed:" << pa_strerror(pa_context_errno(self->m_context));
            self->m_failed = true;
            self->m_gathering.clear();
            return;
        }
        QList<AudioCapture::Device> devices = std::exchange(self->m_gathering, {});
        // The first successful listing always counts as a change, even when it is empty, so
        // listeners learn that the list is known.
        const bool changed = !self->m_listed || devices != self->m_devices;
        self->m_devices = std::move(devices);
        self->m_listed = true;
        self->m_failed = false;
        if (std::exchange(self->m_again, false))
            self->request(); // a source changed while the server answered
        if (changed && self->m_changed)
            self->m_changed();
    }
};

PulseSourceList::PulseSourceList(std::function<void()> changed)
    : m_changed(std::move(changed))
{
}

void PulseSourceList::follow(pa_context* context)
{
    if (context != m_context) {
        // Switching contexts drops the old subscription and list first, so devices of a lost
        // server do not linger.
        forget();
        m_context = context;
        pa_context_set_subscribe_callback(context, &Callbacks::onEvent, this);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(op);
        request();
    } else if (m_failed && !m_listing) {
        request();
    }
}

void PulseSourceList::forget()
{
    dropRequest();
    if (m_context)
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    m_context = nullptr;
    m_again = m_failed = false;
    m_gathering.clear();
    // Listeners hear of the clearing only if they had seen a non-empty list.
    const bool had = m_listed && !m_devices.isEmpty();
    m_listed = false;
    m_devices.clear();
    if (had && m_changed)
        m_changed();
}

void PulseSourceList::request()
{
    m_gathering.clear();
    m_listing = pa_context_get_source_info_list(m_context, &Callbacks::onSource, this);
    // A null operation marks the list as failed, so the next follow() asks again.
    m_failed = !m_listing;
}

void PulseSourceList::dropRequest()
{
    if (!m_listing)
        return;
    // Cancelling keeps onSource from being called for this operation, so no stale rows reach
    // m_gathering.
    pa_operation_cancel(m_listing);
    pa_operation_unref(m_listing);
    m_listing = nullptr;
}
