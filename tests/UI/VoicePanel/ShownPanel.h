#pragma once

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeStreamingClient.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Platform/X11/X11Connection.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/AIAssist/AIAssistPlacement.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTextEdit>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

// A recording panel on screen over fake clients, its window mapped.
struct ShownPanel {
    ShownPanel()
    {
        scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
        scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
        VoiceTranscriptionService::Dependencies d;
        d.makeClient = clients.factory();
        d.spoolFolder = spool.path();
        service = std::make_unique<VoiceTranscriptionService>(std::move(d));
        panel = std::make_unique<VoiceRecordingPanelController>(*service, Clock::system());
        panel->setup();
        panel->show();
        id = quint32(panel->window()->winId());
    }
    ~ShownPanel()
    {
        panel.reset();
        service.reset();
    }
    bool mapped() const
    {
        return TestWait::until([&] { return DesktopProbe::stackIndex(id) >= 0 && DesktopProbe::frame(id).isValid(); }, 10000);
    }
    // Where the panel shows: centred 6 px (at scale 1) above the bottom of the work area, faded in.
    bool placed() const
    {
        const int gap = int(6 * panel->window()->devicePixelRatioF());
        return TestWait::until([&] {
            const std::vector<quint32> area = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
            const QRect frame = DesktopProbe::frame(id);
            return area.size() >= 4 && frame.top() + frame.height() == int(area[1] + area[3]) - gap
                && std::abs(frame.left() + frame.width() / 2 - int(area[0] + area[2] / 2)) <= 1
                && panel->window()->windowOpacity() == 1.0;
        }, 30000);
    }

    // An AI assist with the panel as its companion, asking the fake service with a test model.
    std::unique_ptr<AIAssistWindowController> assistant(MarkdownWebView::Engine engine = MarkdownWebView::Engine::web) const
    {
        AIAssistWindowController::Dependencies deps;
        deps.markdownEngine = engine;
        deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
        deps.interviewPrompt = [] { return std::optional<QString>(); };
        auto assist = std::make_unique<AIAssistWindowController>(deps);
        assist->setCompanionPanel(panel->window());
        return assist;
    }

    ScopedSettings scoped;
    FakeBrinvoService fake;
    FakeClientFactory clients;
    QTemporaryDir spool;
    std::unique_ptr<VoiceTranscriptionService> service;
    std::unique_ptr<VoiceRecordingPanelController> panel;
    quint32 id = 0;
};

// The AI window shown beside the panel, as the X server has both (device pixels): apart where the
// work area has room for both; on a smaller screen the panel's transcript, timer and buttons still
// show, and so do the answer and the status line.
inline void expectAnswerReadableBesidePanel(const ShownPanel& shown, AIAssistWindow* window)
{
    const auto aiWindow = quint32(window->winId());
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(aiWindow) >= 0 && DesktopProbe::frame(aiWindow).isValid(); }, 10000))
        << "the AI window was not mapped";
    const std::vector<quint32> workArea = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    ASSERT_GE(workArea.size(), 4u);
    const QRect area { int(workArea[0]), int(workArea[1]), int(workArea[2]), int(workArea[3]) };
    const double ratio = window->devicePixelRatioF();
    const QSize minimum = QSize(AIAssistWindow::minimumWidth, AIAssistWindow::minimumHeight) * ratio;
    // Where the server has a widget of a window, in device pixels.
    const auto onScreen = [ratio](quint32 id, const QWidget* widget) {
        const QRect logical(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
        return QRectF(QPointF(logical.topLeft()) * ratio, QSizeF(logical.size()) * ratio).toRect().translated(DesktopProbe::frame(id).topLeft());
    };
    const QRect panelFrame = DesktopProbe::frame(shown.id);
    if (AIAssistPlacement::roomForBoth(minimum, panelFrame, area)) {
        EXPECT_TRUE(TestWait::until([&] { return !DesktopProbe::frame(aiWindow).intersects(DesktopProbe::frame(shown.id)); }, 5000))
            << "the AI window covers the panel where the screen has room for both";
        EXPECT_TRUE(area.contains(DesktopProbe::frame(aiWindow)));
        return;
    }
    // The answer's corners and middle, and the status line, show the AI window.
    const QRect answer = onScreen(aiWindow, window->responseWebView()).adjusted(2, 2, -2, -2);
    const QRect status = onScreen(aiWindow, window->statusLabel());
    const std::vector<QPoint> readable { answer.topLeft(), answer.topRight(), answer.center(), answer.bottomLeft(),
        answer.bottomRight(), QPoint(status.left() + 2, status.center().y()), status.center() };
    for (const QPoint& point : readable)
        EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::windowAt(point) == aiWindow; }, 5000))
            << "covered at " << point.x() << "," << point.y() << " by " << DesktopProbe::windowAt(point);
    // The panel's transcript, timer and buttons show the panel.
    const std::vector<std::pair<const char*, QWidget*>> controls { { "transcript", shown.panel->transcriptTextView() },
        { "timer", shown.panel->durationLabel() }, { "Pick window", shown.panel->attachWindowButton() },
        { "Ask AI", shown.panel->askAIButton() }, { "Stop", shown.panel->stopButton() } };
    for (const auto& [name, control] : controls) {
        if (!control->isVisible())
            continue;
        const QRect place = onScreen(shown.id, control);
        for (const QPoint& point : { place.topLeft() + QPoint(2, 2), place.center(), place.bottomRight() - QPoint(2, 2) })
            EXPECT_EQ(DesktopProbe::windowAt(point), shown.id)
                << name << " is covered at " << point.x() << "," << point.y() << " by " << DesktopProbe::windowAt(point);
    }
}
