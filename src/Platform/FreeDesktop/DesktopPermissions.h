#pragma once

#include "Platform/Permissions.h"

#include <QtGlobal>

#include <atomic>

// Permissions on an X11 desktop: accessibility trust is the X server's XTEST extension, screen
// recording is granted under X, the microphone is authorized while the audio server answers.
// There are no settings panes to open.
class DesktopPermissions final : public Permissions {
public:
    bool isAccessibilityTrusted() override;
    bool requestAccessibility() override;
    bool isScreenRecordingGranted() override;
    bool requestScreenRecording() override;
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophone(std::function<void(bool granted)> completion) override;
    bool openSettingsPane(SettingsPane pane) override;

    // Connects to the audio server and disconnects again, waiting at most timeoutMs.
    static bool audioServerReachable(int timeoutMs = 2000);

private:
    static constexpr qint64 kProbeAnswerMs = 1000;
    static qint64 steadyMs();
    std::atomic<qint64> m_probeFailedAtMs { -1 }; // when the last connection attempt failed
    std::atomic<bool> m_probing { false };        // a background connection attempt runs
};
