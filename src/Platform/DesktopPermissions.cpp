/*
 * Answers permission questions from what the desktop offers. Input access depends on an X
 * connection with the XTEST extension, and screen access on any X connection. The microphone
 * depends on reaching the audio server. Each request grants nothing beyond what its check already
 * shows. shared() returns a test's override when one is set, else a single instance built on first
 * use.
 */
#include "Platform/DesktopPermissions.h"

#include "Platform/AudioCapture.h"
#include "Platform/X11Connection.h"

#include <QElapsedTimer>

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {
Permissions* s_override = nullptr;
}

Permissions& Permissions::shared()
{
    if (s_override)
        return *s_override;
    static DesktopPermissions permissions;
    return permissions;
}

void Permissions::setShared(Permissions* permissions)
{
    s_override = permissions;
}

bool DesktopPermissions::isAccessibilityTrusted()
{
    // XTEST lets a client synthesize input, so its presence stands for accessibility access; with
    // no X connection the answer is false.
    auto* c = X11Connection::connection();
    if (!c)
        return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    return xtest && xtest->present;
}

bool DesktopPermissions::requestAccessibility()
{
    return isAccessibilityTrusted();
}

bool DesktopPermissions::isScreenRecordingGranted()
{
    return X11Connection::connection() != nullptr;
}

bool DesktopPermissions::requestScreenRecording()
{
    return isScreenRecordingGranted();
}

MicrophoneAuthorization DesktopPermissions::microphoneAuthorization()
{
    return AudioCapture::shared().isServerReachable() ? MicrophoneAuthorization::authorized
                                                      : MicrophoneAuthorization::denied;
}

void DesktopPermissions::requestMicrophone(std::function<void(bool granted)> completion)
{
    completion(AudioCapture::shared().isServerReachable());
}

bool DesktopPermissions::openSettingsPane(SettingsPane)
{
    return false;
}

// Builds its own main loop and context and frees both before returning; PA_CONTEXT_NOAUTOSPAWN
// keeps the probe from starting a server that is not running.
bool DesktopPermissions::audioServerReachable(int timeoutMs)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Brinvo");
    bool reachable = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < timeoutMs) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                reachable = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            // Each pass waits at most 50 ms (the timeout is in microseconds), so the deadline is
            // checked at least that often; a failed loop step ends the probe as unreachable.
            if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return reachable;
}
