#pragma once

#include "Platform/WindowCapture.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class WindowList;

// One on-screen window of another application that can be attached to a question. Two values
// are equal exactly when their ids are.
struct CapturableWindow {
    quint32 id = 0;
    QString bundleID;
    QString appName; // WM_CLASS class, else the bundle id
    QString title;
    QRect frame;
    QImage appIcon; // read only when asked for: the window's own icon, else its class's
    qint32 pid = -1;
    QString wmClass;

    bool operator==(const CapturableWindow& other) const { return id == other.id; }
    WindowCapture::Identity identity() const { return { pid, wmClass }; }
};

// Lists the windows of other applications and captures one of them. Stateless; every operation
// blocks on the X server, so callers run them off the main thread. Failures give an empty list or
// nothing, without a message.
class WindowScreenshotService {
public:
    struct Sources {
        WindowList* windows = nullptr;    // nullptr: WindowList::shared()
        WindowCapture* capture = nullptr; // nullptr: WindowCapture::shared()
        std::function<std::optional<QString>(qint64 pid)> bundleIDForPid; // empty: X11Workspace's
        qint64 ownPid = 0;                                                // 0: this process
        std::function<bool()> screenRecordingGranted;                     // empty: the permission check
    };

    WindowScreenshotService();
    explicit WindowScreenshotService(Sources sources);

    static bool isScreenRecordingGranted();
    bool screenRecordingGranted() const;

    // Front to back: normal and dialog windows (or untyped ones) that are viewable, not hidden, on
    // the current desktop or every desktop, with a pid other than ours and a bundle id, at least
    // 200 x 100 pixels; each id once. Empty without permission or X server.
    QList<CapturableWindow> enumerateCapturableWindows(bool withIcons = false) const;

    // The window as JPEG at scale 1 (the X server has one pixel per point); nothing on failure.
    std::optional<QByteArray> captureWindowAsJPEG(quint32 windowID, double quality, int scale) const;
    // The same, only while the window still has the pid and WM_CLASS it was listed with.
    std::optional<QByteArray> captureWindowAsJPEG(const CapturableWindow& window, double quality, int scale) const;
    // A picture whose longer side is at most 320 pixels; small windows are never enlarged.
    QImage thumbnail(const CapturableWindow& window) const;

    // Quality is clamped into 0...1.
    static std::optional<QByteArray> jpegData(const QImage& image, double quality);
    static QImage thumbnailOf(const QImage& capture);

    static constexpr int minimumWidth = 200;
    static constexpr int minimumHeight = 100;
    static constexpr int thumbnailSide = 320;
    static constexpr int iconSize = 32;

private:
    WindowList& windows() const;
    WindowCapture& capturer() const;
    std::optional<QByteArray> encode(const QImage& image, double quality) const;

    Sources m_sources;
};
