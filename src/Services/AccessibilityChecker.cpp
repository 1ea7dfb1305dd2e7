/*
 * Forwards each permission check, prompt and settings-pane request to the shared Permissions
 * object. Only the microphone request adds logic of its own: it branches on the current
 * authorization and moves an answer that arrives later onto the main thread.
 */
#include "Services/AccessibilityChecker.h"

#include "Foundation/MainThread.h"

bool AccessibilityChecker::isGranted()
{
    return Permissions::shared().isAccessibilityTrusted();
}

bool AccessibilityChecker::requestAccess()
{
    return Permissions::shared().requestAccessibility();
}

bool AccessibilityChecker::isScreenRecordingGranted()
{
    return Permissions::shared().isScreenRecordingGranted();
}

bool AccessibilityChecker::requestScreenRecordingAccess()
{
    return Permissions::shared().requestScreenRecording();
}

bool AccessibilityChecker::isMicrophoneGranted()
{
    // Only authorized counts; not-determined, restricted and denied all read as not granted.
    return microphoneAuthorizationStatus() == MicrophoneAuthorization::authorized;
}

MicrophoneAuthorization AccessibilityChecker::microphoneAuthorizationStatus()
{
    return Permissions::shared().microphoneAuthorization();
}

void AccessibilityChecker::requestMicrophoneAccess(std::function<void(bool granted)> completion)
{
    switch (microphoneAuthorizationStatus()) {
    case MicrophoneAuthorization::authorized:
        completion(true);
        return;
    case MicrophoneAuthorization::notDetermined:
        Permissions::shared().requestMicrophone([completion = std::move(completion)](bool granted) {
            // The permission answer is posted to the main thread, so after a first-time prompt the
            // completion runs there.
            MainThread::post([completion, granted] { completion(granted); });
        });
        return;
    case MicrophoneAuthorization::restricted:
    case MicrophoneAuthorization::denied:
        break;
    }
    // Restricted and denied fall through to here. The settings pane is opened whether or not that
    // works, then completion(false) runs synchronously.
    openMicrophoneSettings();
    completion(false);
}

bool AccessibilityChecker::openAccessibilitySettings()
{
    return Permissions::shared().openSettingsPane(SettingsPane::accessibility);
}

bool AccessibilityChecker::openScreenRecordingSettings()
{
    // The answer to the request is ignored; the pane opens either way and its result is returned.
    if (!isScreenRecordingGranted())
        requestScreenRecordingAccess();
    return Permissions::shared().openSettingsPane(SettingsPane::screenRecording);
}

bool AccessibilityChecker::openMicrophoneSettings()
{
    return Permissions::shared().openSettingsPane(SettingsPane::microphone);
}
