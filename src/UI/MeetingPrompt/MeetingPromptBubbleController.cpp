/*
 * Builds and places a frameless tool window that never takes focus, holding a wrapped sentence and
 * two buttons, and hides it after a timeout scheduled on the injected Clock. show builds the panel
 * on first use, sets the text, sizes the panel from the wrapped height at the fixed width, places
 * it through bubbleOrigin and restarts the auto-dismiss timer. hide cancels that timer, and either
 * button hides the bubble before calling its callback. bubbleOrigin depends only on its arguments,
 * while position reads the anchor and the current screens' available areas and passes them in.
 */
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"

#include "UI/RoundedCorners.h"
#include "UI/RoundedWindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace {

// Gap between the anchor and the bubble, in pixels.
constexpr int kAnchorGap = 6;
// Least distance kept between the bubble and the left and right edges of the screen area.
constexpr int kEdgeInset = 8;
// The two corner insets place the bubble when there is no usable anchor.
constexpr int kCornerRightInset = 16;
constexpr int kCornerTopInset = 8;

// Radius shared by the rounded outline painted here and the corner handling in RoundedCorners.
constexpr double kCornerRadius = 12;

// Rounded background in the palette's window colour: translucent while a compositing manager
// runs, else opaque with its corners cut by a mask. Never the active window, it shows its tool tips
// all the same.
class BubbleWindow final : public QWidget {
public:
    // Tool, frameless, stays on top, refuses focus and bypasses the window manager, so showing the
    // bubble does not take focus from the window in use.
    BubbleWindow()
        : QWidget(nullptr,
            Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                | Qt::X11BypassWindowManagerHint)
        , m_corners(new RoundedCorners(*this, kCornerRadius))
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_AlwaysShowToolTips);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the antialiased one-pixel outline drawn along the path falls
        // inside the widget instead of half outside it.
        const QPainterPath path = RoundedWindow::shape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius);
        QColor fill = palette().color(QPalette::Window);
        // Alpha 245 lets a little of the desktop through when translucent; without compositing the
        // fill is fully opaque.
        fill.setAlpha(m_corners->translucent() ? 245 : 255);
        if (!m_corners->translucent())
            p.fillRect(rect(), fill); // the mask cuts the corners
        p.fillPath(path, fill);
        // The outline is drawn in the palette's Mid colour over the fill.
        p.setPen(palette().color(QPalette::Mid));
        p.drawPath(path);
    }

private:
    RoundedCorners* m_corners;
};

} // namespace

// Built on first call with Clock::shared() and destroyed at program exit.
MeetingPromptBubbleController& MeetingPromptBubbleController::shared()
{
    static MeetingPromptBubbleController controller;
    return controller;
}

MeetingPromptBubbleController::MeetingPromptBubbleController(Clock& clock)
    : m_clock(clock)
{
}

MeetingPromptBubbleController::~MeetingPromptBubbleController()
{
    // Cancelled first, since the timer's callback uses this controller.
    if (m_autoDismiss)
        m_autoDismiss->cancel();
    // The shared controller outlives the application object; widgets go only while it exists.
    if (QCoreApplication::instance())
        delete m_panel;
}

QString MeetingPromptBubbleController::message(const std::optional<QString>& platformName)
{
    // With a name, the name goes between "Looks like a " and " meeting."; without one, a generic
    // question is used.
    if (platformName)
        return QStringLiteral("Looks like a ") + *platformName + QStringLiteral(" meeting. Record it for automated notes?");
    return QStringLiteral("Are you in a meeting? Record it for automated notes?");
}

QString MeetingPromptBubbleController::recordToolTip()
{
    return QStringLiteral("Record mic + system audio — diarized in the background, you're notified when the transcript is ready");
}

QString MeetingPromptBubbleController::currentMessage() const
{
    // Empty before the panel has been built.
    return m_label ? m_label->text() : QString();
}

void MeetingPromptBubbleController::show(const std::optional<QString>& platformName)
{
    // m_panel is a QPointer, so it reads null if the window was deleted elsewhere, and a new one
    // is then built.
    if (!m_panel)
        buildPanel();
    if (!m_panel || !m_label)
        return;
    m_label->setText(message(platformName));
    // The wrapped sentence decides the height at the fixed width.
    QLayout* layout = m_panel->layout();
    // activate applies the new text first, so the measured height fits it; for a layout without
    // height-for-width, the size hint's height is used instead.
    layout->activate();
    const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    // A non-positive measure falls back to the default height of 96.
    m_panel->setFixedSize(width, h > 0 ? h : height);
    // Placed after sizing, because bubbleOrigin uses the panel's final size.
    position();
    m_panel->show();
    m_panel->raise();
    // Each show restarts the timer, so showing again gives a full 90 seconds.
    scheduleAutoDismiss();
}

void MeetingPromptBubbleController::hide()
{
    // Cancelled and cleared so a later show starts with no timer; with no timer scheduled only the
    // hide applies.
    if (m_autoDismiss) {
        m_autoDismiss->cancel();
        m_autoDismiss.reset();
    }
    if (m_panel && m_panel->isVisible())
        m_panel->hide();
}

void MeetingPromptBubbleController::scheduleAutoDismiss()
{
    // At most one pending dismiss: a previous one is cancelled before the new one is scheduled.
    if (m_autoDismiss)
        m_autoDismiss->cancel();
    m_autoDismiss = m_clock.schedule(autoDismissSeconds, m_panel, [this] {
        // Cleared before hide(), so hide does not cancel the timer that is firing.
        m_autoDismiss.reset();
        hide();
    });
}

void MeetingPromptBubbleController::recordPressed()
{
    // The bubble is hidden and its timer cancelled before the callback runs.
    hide();
    if (onRecord)
        onRecord();
}

void MeetingPromptBubbleController::dismissPressed()
{
    hide();
    if (onDismiss)
        onDismiss();
}

void MeetingPromptBubbleController::buildPanel()
{
    // A top-level window with no parent; the destructor deletes it through m_panel.
    auto* panel = new BubbleWindow;
    panel->setObjectName(QStringLiteral("MeetingPromptBubble"));

    auto* label = new QLabel(panel);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The system font, a little smaller than its usual size.
    QFont font = label->font();
    // Scaled by 12.5/13, e.g. 10 points becomes about 9.6; a font sized in pixels reports -1 and
    // is left as it is.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 12.5 / 13.0);
    label->setFont(font);
    // Minimum vertical policy keeps the label from being squeezed below its wrapped height.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    auto* record = new QPushButton(QStringLiteral("Record"), panel);
    record->setDefault(true);
    // The buttons take no focus either, in keeping with a window that never accepts it.
    record->setFocusPolicy(Qt::NoFocus);
    record->setToolTip(recordToolTip());
    auto* dismiss = new QPushButton(QStringLiteral("Not now"), panel);
    dismiss->setFocusPolicy(Qt::NoFocus);
    // The panel is the context, so these connections end when the panel is deleted.
    QObject::connect(record, &QPushButton::clicked, panel, [this] { recordPressed(); });
    QObject::connect(dismiss, &QPushButton::clicked, panel, [this] { dismissPressed(); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // The stretch pushes both buttons to the right, with "Not now" left of "Record".
    buttons->addStretch(1);
    buttons->addWidget(dismiss);
    buttons->addWidget(record);

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 12, 12, 10);
    layout->setSpacing(10);
    layout->addWidget(label);
    layout->addLayout(buttons);

    // Initial size only; show sets the height again from the text.
    panel->setFixedSize(width, height);
    m_panel = panel;
    m_label = label;
    m_record = record;
    m_dismiss = dismiss;
}

std::optional<QPoint> MeetingPromptBubbleController::bubbleOrigin(const QRect& anchor, QSize size,
    const std::optional<QRect>& anchorArea, const std::optional<QRect>& primaryArea)
{
    const int w = size.width();
    const int h = size.height();
    if (anchor.isValid() && !anchor.isEmpty()) {
        // Centred under the anchor: for an anchor spanning x 1000 to 1023, center().x() is 1011,
        // +1 gives the true centre 1012, and a 264-wide bubble starts at 1012 − 132 = 880.
        int x = anchor.center().x() + 1 - w / 2;
        // bottom() + 1 is the first row below the anchor, then the gap.
        int y = anchor.bottom() + 1 + kAnchorGap;
        // The anchor's screen area is preferred, else the primary's; with neither, the position is
        // not clamped.
        if (const std::optional<QRect> area = anchorArea ? anchorArea : primaryArea) {
            x = std::max(x, area->left() + kEdgeInset);
            // The right limit is applied last, so it wins when the area is narrower than the
            // bubble; for an area ending at x 1919, x is at most 1920 − 264 − 8 = 1648.
            x = std::min(x, area->right() + 1 - w - kEdgeInset);
            // A tray at the bottom of the screen: open above the icon instead of off screen.
            if (y + h > area->bottom() + 1)
                y = anchor.top() - kAnchorGap - h;
        }
        return QPoint(x, y);
    }
    // No usable anchor: for a primary area of 1920×1040 at the origin, the corner gives x = 1920 −
    // 264 − 16 = 1640 and y = 8.
    if (primaryArea)
        return QPoint(primaryArea->right() + 1 - w - kCornerRightInset, primaryArea->top() + kCornerTopInset);
    // With neither an anchor nor a primary screen there is no position, and position() leaves the
    // panel where it is.
    return std::nullopt;
}

void MeetingPromptBubbleController::position()
{
    // Without a provider, the default QRect is invalid, which leads to the top-right placement.
    const QRect anchor = anchorProvider ? anchorProvider() : QRect();
    std::optional<QRect> anchorArea;
    if (anchor.isValid() && !anchor.isEmpty()) {
        // screenAt returns null when the anchor's centre is on no screen; anchorArea then stays
        // empty and bubbleOrigin uses the primary area.
        if (QScreen* s = QGuiApplication::screenAt(anchor.center()))
            anchorArea = s->availableGeometry();
    }
    std::optional<QRect> primaryArea;
    if (QScreen* s = QGuiApplication::primaryScreen())
        primaryArea = s->availableGeometry();
    if (const std::optional<QPoint> origin = bubbleOrigin(anchor, m_panel->size(), anchorArea, primaryArea))
        m_panel->move(*origin);
}
