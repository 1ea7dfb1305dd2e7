#pragma once

#include "Foundation/Clock.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

// The small floating bubble that offers to record a detected meeting: one sentence, "Record" and
// "Not now". Shown without taking focus under the tray icon (or at the top-right of the available
// screen area when the icon's geometry is unknown), hidden by either button, by hide(), or by itself
// after 90 seconds. Main thread only.
class MeetingPromptBubbleController {
public:
    static constexpr int width = 264;
    static constexpr int height = 96;
    static constexpr double autoDismissSeconds = 90.0;

    static MeetingPromptBubbleController& shared();

    explicit MeetingPromptBubbleController(Clock& clock = Clock::shared());
    ~MeetingPromptBubbleController();

    MeetingPromptBubbleController(const MeetingPromptBubbleController&) = delete;
    MeetingPromptBubbleController& operator=(const MeetingPromptBubbleController&) = delete;

    void show(const std::optional<QString>& platformName = std::nullopt);
    void hide();

    // The tray icon's global geometry; an empty rectangle (the usual case on D-Bus trays) or no
    // provider places the bubble at the top-right of the primary screen's available area.
    std::function<QRect()> anchorProvider;
    std::function<void()> onRecord;
    std::function<void()> onDismiss;

    static QString message(const std::optional<QString>& platformName);
    // What Record does, as the recording panel's Meeting mode tells it.
    static QString recordToolTip();

    // Top-left corner for a bubble of the given size. anchorArea: the available area of the anchor's
    // screen (else the primary's); primaryArea: the primary screen's available area.
    static std::optional<QPoint> bubbleOrigin(const QRect& anchor, QSize size,
        const std::optional<QRect>& anchorArea, const std::optional<QRect>& primaryArea);

    QWidget* panel() const { return m_panel; }
    QPushButton* recordButton() const { return m_record; }
    QPushButton* dismissButton() const { return m_dismiss; }
    QString currentMessage() const;

private:
    void buildPanel();
    void position();
    void scheduleAutoDismiss();
    void recordPressed();
    void dismissPressed();

    Clock& m_clock;
    QPointer<QWidget> m_panel;
    QLabel* m_label = nullptr;
    QPushButton* m_record = nullptr;
    QPushButton* m_dismiss = nullptr;
    Timer m_autoDismiss;
};
