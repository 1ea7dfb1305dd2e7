#pragma once

#include "Platform/AudioCapture.h"

#include <QList>

#include <functional>

struct pa_context;
struct pa_operation;

// The capture sources of one libpulse context, monitors left out, kept up to date: listed when the
// context is ready and again after every source event. A new list replaces the last one only
// once the server's answer is whole, however long that takes, so the list is never cut short.
// Used with the context's mainloop locked, or on its thread.
class PulseSourceList {
public:
    // changed runs, locked, when devices() changed or the first list arrived.
    explicit PulseSourceList(std::function<void()> changed);
    PulseSourceList(const PulseSourceList&) = delete;
    PulseSourceList& operator=(const PulseSourceList&) = delete;

    // Follows the sources of a ready context; asks again when the last request failed.
    void follow(pa_context* context);
    // The context went away: forgets its list.
    void forget();

    // The server has answered once on the context followed.
    bool isListed() const { return m_listed; }
    const QList<AudioCapture::Device>& devices() const { return m_devices; }

private:
    struct Callbacks;
    void request();
    void dropRequest();

    std::function<void()> m_changed;
    pa_context* m_context = nullptr;
    pa_operation* m_listing = nullptr; // the request in flight
    bool m_again = false;              // a source event came while it was in flight
    bool m_failed = false;             // the last request got no whole answer
    bool m_listed = false;
    QList<AudioCapture::Device> m_devices;
    QList<AudioCapture::Device> m_gathering;
};
