#pragma once

#include "Foundation/Clock.h"
#include "Utilities/Settings.h"

#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>

class QWidget;
class VoiceRecordingPanelWindow;

// The recording panel's height: everything but the transcript area is fixed, the transcript's
// height follows the mode and the user's resizing. Sets the window's limits per mode and resizes
// it (at once or animated, its bottom edge kept); its own resizes are never taken for the user's.
// Main thread.
class PanelSizing : public QObject {
    Q_OBJECT
public:
    using CaptureMode = Settings::CaptureMode;

    // Fixed heights: everything but the transcript area, and the transcript's bounds.
    static constexpr int fixedPanelHeight = 134;
    static constexpr int minimumTranscriptHeight = 96;
    static constexpr int maximumTranscriptHeight = 1200;
    static constexpr double resizeAnimationDuration = 0.2;

    // selectedCaptureMode: the mode the panel shows; layoutContent: lays the panel's views out.
    PanelSizing(Clock& clock, std::function<CaptureMode()> selectedCaptureMode, std::function<void()> layoutContent);
    ~PanelSizing() override;

    // The window, and the views shown only with the transcript area.
    void setViews(VoiceRecordingPanelWindow* window, QWidget* transcriptView, QWidget* popOutButton);

    bool transcriptAreaVisible() const;
    int effectiveTranscriptHeight() const;
    int currentPanelHeight() const;
    int transcriptScrollHeight() const { return m_transcriptScrollHeight; }
    // The transcript's laid-out height, lower where the screen has no room for it.
    int laidOutTranscriptHeight() const;

    // The mode's transcript area, limits and height.
    void applyDrawerLayout(bool animated);
    // Observes the window's resizes: the user's become the new transcript height.
    void panelWindowDidResize();

    void beginProgrammaticResize();
    // The panel is resizing itself: its resize events are not the user's.
    bool isApplyingProgrammaticResize() const { return m_programmaticResizes > 0; }
    void endProgrammaticResize();

private:
    void updatePanelResizeLimits();
    void applyResizeLimits(bool admitCurrentHeight);
    void resizePanelToCurrentHeight(bool animated);
    void syncFlexibleHeightsToFrame();

    Clock& m_clock;
    std::function<CaptureMode()> m_selectedCaptureMode;
    std::function<void()> m_layoutContent;

    QPointer<VoiceRecordingPanelWindow> m_window;
    QWidget* m_transcriptView = nullptr;
    QWidget* m_popOutButton = nullptr;

    int m_transcriptScrollHeight = minimumTranscriptHeight;
    int m_transcriptScrollHeightConstraint = minimumTranscriptHeight; // the laid-out height (0 in meeting)
    int m_programmaticResizes = 0;
    QSize m_minimumSize; // the limits of the current mode
    QSize m_maximumSize;
    Timer m_resizeAnimation;
};
