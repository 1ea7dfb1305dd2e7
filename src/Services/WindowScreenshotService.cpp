/*
 * Lists other applications' top-level windows through WindowList and captures one of them through
 * WindowCapture, encoding it as JPEG or scaling it down to a thumbnail. Listing and JPEG capture
 * first ask the screen-recording check in Sources and return an empty result when it says no. The
 * constructor fills any unset member of Sources, so later code calls them without null checks. An
 * injected list or capturer replaces the shared one per call.
 */
#include "Services/WindowScreenshotService.h"

#include "Platform/FreeDesktop/ApplicationIcons.h"
#include "Platform/WindowList.h"
#include "Platform/X11/X11Workspace.h"
#include "Services/AccessibilityChecker.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageWriter>
#include <QSet>

#include <algorithm>
#include <cmath>

WindowScreenshotService::WindowScreenshotService()
    : WindowScreenshotService(Sources {})
{
}

WindowScreenshotService::WindowScreenshotService(Sources sources)
    : m_sources(std::move(sources))
{
    // Fills every unset source here, so the methods below call bundleIDForPid and
    // screenRecordingGranted without checking them.
    if (!m_sources.bundleIDForPid)
        m_sources.bundleIDForPid = [](qint64 pid) { return X11Workspace::bundleIDForPid(pid); };
    if (m_sources.ownPid == 0)
        m_sources.ownPid = QCoreApplication::applicationPid();
    if (!m_sources.screenRecordingGranted)
        m_sources.screenRecordingGranted = [] { return isScreenRecordingGranted(); };
}

bool WindowScreenshotService::isScreenRecordingGranted()
{
    return AccessibilityChecker::isScreenRecordingGranted();
}

bool WindowScreenshotService::screenRecordingGranted() const
{
    return m_sources.screenRecordingGranted();
}

WindowList& WindowScreenshotService::windows() const
{
    return m_sources.windows ? *m_sources.windows : WindowList::shared();
}

WindowCapture& WindowScreenshotService::capturer() const
{
    return m_sources.capture ? *m_sources.capture : WindowCapture::shared();
}

QList<CapturableWindow> WindowScreenshotService::enumerateCapturableWindows(bool withIcons) const
{
    if (!screenRecordingGranted())
        return {};
    WindowList& list = windows();
    const std::optional<QList<WindowList::Window>> stacked = list.stackedWindows();
    if (!stacked)
        return {};
    // Without a known current desktop, the desktop filter below passes every window.
    const std::optional<quint32> desktop = list.currentDesktop();

    QList<CapturableWindow> result;
    QSet<quint32> kept;
    // The list is bottom first: walk it from the top.
    for (auto it = stacked->crbegin(); it != stacked->crend(); ++it) {
        const WindowList::Window& w = *it;
        // Untyped windows count as normal; any other type except dialog is skipped.
        if (w.type != WindowList::Type::unset && w.type != WindowList::Type::normal && w.type != WindowList::Type::dialog)
            continue;
        if (!w.viewable || w.hidden)
            continue;
        // A window with no desktop, or one set to allDesktops, is kept whichever desktop is
        // current.
        if (w.desktop && desktop && *w.desktop != *desktop && *w.desktop != WindowList::allDesktops)
            continue;
        // Id 0 is never listed. When an id repeats, the kept set keeps its first entry, which is
        // the topmost one.
        if (w.id == 0 || kept.contains(w.id))
            continue;
        if (w.pid <= 0 || w.pid == m_sources.ownPid)
            continue;
        const std::optional<QString> bundleID = m_sources.bundleIDForPid(w.pid);
        // A pid with no bundle id, or an empty one, gives nothing to attach by, so its window is
        // dropped.
        if (!bundleID || bundleID->isEmpty())
            continue;
        // Both sides must reach the minimum: a 199 x 500 window is dropped, while a 200 x 100 one
        // is kept.
        if (w.frame.width() < minimumWidth || w.frame.height() < minimumHeight)
            continue;
        CapturableWindow window;
        window.id = w.id;
        window.bundleID = *bundleID;
        window.appName = w.wmClass.isEmpty() ? *bundleID : w.wmClass;
        window.title = w.title;
        window.frame = w.frame;
        window.pid = w.pid;
        window.wmClass = w.wmClass;
        if (withIcons) {
            window.appIcon = list.icon(w.id, iconSize);
            if (window.appIcon.isNull()) // most X programs name their icon only by their class
                window.appIcon = ApplicationIcons::shared().forWindowClass(w.wmInstance, w.wmClass, iconSize);
        }
        kept.insert(w.id);
        result.append(window);
    }
    return result;
}

std::optional<QByteArray> WindowScreenshotService::captureWindowAsJPEG(quint32 windowID, double quality, int) const
{
    if (!screenRecordingGranted())
        return std::nullopt;
    return encode(capturer().capture(windowID), quality);
}

std::optional<QByteArray> WindowScreenshotService::captureWindowAsJPEG(const CapturableWindow& window, double quality, int) const
{
    if (!screenRecordingGranted())
        return std::nullopt;
    return encode(capturer().capture(window.id, window.identity()), quality);
}

std::optional<QByteArray> WindowScreenshotService::encode(const QImage& image, double quality) const
{
    if (image.isNull())
        return std::nullopt;
    return jpegData(image, quality);
}

QImage WindowScreenshotService::thumbnail(const CapturableWindow& window) const
{
    // A failed capture gives a null image, which thumbnailOf turns into an empty picture.
    return thumbnailOf(capturer().capture(window.id, window.identity()));
}

std::optional<QByteArray> WindowScreenshotService::jpegData(const QImage& image, double quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // NaN becomes 0 and other values are clamped before being mapped onto Qt's 0...100 scale:
    // 0.856 gives 86, and 1.7 gives 100.
    const double q = std::isnan(quality) ? 0.0 : std::clamp(quality, 0.0, 1.0);
    writer.setQuality(int(std::lround(q * 100)));
    // A failed write gives nothing rather than a partial buffer.
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

QImage WindowScreenshotService::thumbnailOf(const QImage& capture)
{
    if (capture.isNull())
        return {};
    // Fits the picture inside a 320-pixel square, keeping its proportions: 1280 x 720 gives 320 x
    // 180, and 300 x 800 gives 120 x 320. A 300 x 200 picture is returned unchanged.
    if (std::max(capture.width(), capture.height()) <= thumbnailSide)
        return capture;
    return capture.scaled(thumbnailSide, thumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
