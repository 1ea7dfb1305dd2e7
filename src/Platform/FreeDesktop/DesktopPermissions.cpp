#include "Platform/FreeDesktop/DesktopPermissions.h"

#include "Platform/AudioCapture.h"
#include "Platform/X11/X11Connection.h"

#include <QElapsedTimer>

#include <chrono>
#include <thread>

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

// Never waits for the audio server: a standing connection is authorized; without one the answer
// is open until requestMicrophone() has tried to connect. Its failure counts for a moment, long
// enough for the caller that asked to read it, so that the next attempt asks the server again.
MicrophoneAuthorization DesktopPermissions::microphoneAuthorization()
{
    if (AudioCapture::shared().isServerConnected())
        return MicrophoneAuthorization::authorized;
    const qint64 failedAt = m_probeFailedAtMs.load();
    if (failedAt >= 0 && steadyMs() - failedAt < kProbeAnswerMs)
        return MicrophoneAuthorization::denied;
    // Connect in the background, so that a caller that asks again (a permissions page that polls)
    // finds the answer.
    if (!m_probing.exchange(true))
        requestMicrophone([this](bool) { m_probing = false; });
    return MicrophoneAuthorization::notDetermined;
}

// Connecting can take a while (up to two seconds with a server that does not answer): it happens on
// a thread of its own, and the answer comes from there.
void DesktopPermissions::requestMicrophone(std::function<void(bool granted)> completion)
{
    std::thread([this, completion = std::move(completion)] {
        const bool reachable = AudioCapture::shared().isServerReachable();
        m_probeFailedAtMs = reachable ? -1 : steadyMs();
        completion(reachable);
    }).detach();
}

qint64 DesktopPermissions::steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DesktopPermissions::openSettingsPane(SettingsPane)
{
    return false;
}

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
