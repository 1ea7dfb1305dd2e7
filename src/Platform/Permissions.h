#pragma once

#include <functional>

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };
enum class SettingsPane { accessibility, screenRecording, microphone };

// The privacy permissions the program depends on, asked afresh on every call.
class Permissions {
public:
    virtual ~Permissions() = default;

    virtual bool isAccessibilityTrusted() = 0;
    // Shows the system's prompt when there is one; returns the current trust.
    virtual bool requestAccessibility() = 0;
    virtual bool isScreenRecordingGranted() = 0;
    virtual bool requestScreenRecording() = 0;
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks the user where the system can; the answer comes later on any thread.
    virtual void requestMicrophone(std::function<void(bool granted)> completion) = 0;
    // Opens the system's settings pane; false when there is none.
    virtual bool openSettingsPane(SettingsPane pane) = 0;

    static Permissions& shared();
    static void setShared(Permissions* permissions); // nullptr restores the desktop implementation
};
