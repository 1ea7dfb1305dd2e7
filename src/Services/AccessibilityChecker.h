#pragma once

#include "Platform/Permissions.h"

#include <functional>

// The one place that asks for the program's privacy permissions; keeps no state.
class AccessibilityChecker {
public:
    AccessibilityChecker() = delete;

    static bool isGranted();
    // Shows the system's prompt when untrusted; returns the current trust.
    static bool requestAccess();
    static bool isScreenRecordingGranted();
    static bool requestScreenRecordingAccess();
    static bool isMicrophoneGranted();
    static MicrophoneAuthorization microphoneAuthorizationStatus();
    // Authorized: completion(true) at once. Restricted or denied: opens the microphone pane, then
    // completion(false) at once. Not determined: asks, completion later on the main thread.
    static void requestMicrophoneAccess(std::function<void(bool granted)> completion);

    // Open the matching settings pane; false when it did not open.
    static bool openAccessibilitySettings();
    static bool openScreenRecordingSettings(); // requests screen recording first when not granted
    static bool openMicrophoneSettings();
};
