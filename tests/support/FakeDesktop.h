#pragma once

#include "Platform/WindowCapture.h"
#include "Platform/WindowList.h"
#include "Services/WindowScreenshotService.h"

#include <QImage>
#include <QList>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Windows and pictures of a made-up desktop (ids given front to back get pid 1000 + id and
// WM_CLASS "App<id>"); every call may come from a worker thread.
class FakeDesktop final : public WindowList, public WindowCapture {
public:
    // A picker's listing and thumbnails may still run on the pool after the picker is gone.
    ~FakeDesktop() override { QThreadPool::globalInstance()->waitForDone(); }

    std::optional<QList<Window>> clientWindows() override
    {
        std::function<std::optional<QList<Window>>()> provider;
        {
            std::lock_guard lock(mutex);
            provider = this->provider;
        }
        if (provider)
            return provider();
        std::lock_guard lock(mutex);
        return windows;
    }
    QImage capture(quint32 window, const std::optional<Identity>& expected) override
    {
        std::function<void(quint32)> hold;
        {
            std::lock_guard lock(mutex);
            hold = beforeCapture;
        }
        if (hold)
            hold(window);
        std::lock_guard lock(mutex);
        const Window* w = nullptr;
        for (const Window& candidate : windows)
            if (candidate.id == window)
                w = &candidate;
        if (!w || (expected && (expected->pid != w->pid || expected->wmClass != w->wmClass)))
            return {};
        if (failCaptures)
            return {};
        QImage image(w->frame.size(), QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        return image;
    }

    static Window window(quint32 id, const QString& title = QString())
    {
        Window w;
        w.id = id;
        w.pid = 1000 + qint32(id);
        w.wmClass = QStringLiteral("App%1").arg(id);
        w.title = title.isNull() ? QStringLiteral("Window %1").arg(id) : title;
        w.frame = QRect(0, 0, 400, 300);
        w.viewable = true;
        return w;
    }
    // Bottom first, as the window manager stacks them: ids given front to back.
    void setFrontToBack(const QList<quint32>& ids)
    {
        std::lock_guard lock(mutex);
        windows.clear();
        for (quint32 id : ids)
            windows.prepend(window(id));
    }

    std::mutex mutex;
    QList<Window> windows;
    std::function<std::optional<QList<Window>>()> provider;
    bool failCaptures = false;
    // Runs on the capturing thread before each picture is taken: a test may hold a capture there.
    std::function<void(quint32)> beforeCapture;
};

inline std::shared_ptr<WindowScreenshotService> serviceFor(FakeDesktop& desktop, bool granted = true)
{
    WindowScreenshotService::Sources s;
    s.windows = &desktop;
    s.capture = &desktop;
    s.ownPid = 1;
    s.bundleIDForPid = [](qint64 pid) { return std::optional<QString>(QStringLiteral("app.%1").arg(pid)); };
    s.screenRecordingGranted = [granted] { return granted; };
    return std::make_shared<WindowScreenshotService>(s);
}

inline CapturableWindow capturable(quint32 id, const QString& title = QStringLiteral("renamed"))
{
    CapturableWindow w;
    w.id = id;
    w.pid = 1000 + qint32(id);
    w.wmClass = QStringLiteral("App%1").arg(id);
    w.appName = w.wmClass;
    w.title = title;
    return w;
}

