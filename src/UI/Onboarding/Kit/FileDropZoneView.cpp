/*
 * A drop target that shows an icon, a hint and a formats line, stacked and centred inside a dashed
 * rounded border. Drag enter and drag move accept, with the copy action, only when fileURL finds a
 * local file. Drag enter also highlights the border; leaving or dropping restores it. A drop
 * passes the first local-file URL to onFile. The border path is rebuilt on every resize, so it
 * follows the widget's rect.
 */
#include "UI/Onboarding/Kit/FileDropZoneView.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/SymbolCatalog.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPainter>
#include <QVBoxLayout>

// The only message logged, on a drop, carries no file name.
Q_LOGGING_CATEGORY(lcDropZone, "FileDropZone")

namespace {

void colourLabel(QLabel* label, const QColor& color)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

} // namespace

FileDropZoneView::FileDropZoneView(const QString& hint, const QString& formats, std::function<void(const QUrl&)> onFile,
    QWidget* parent)
    : QWidget(parent)
    , onFile(std::move(onFile))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);

    auto* icon = new QLabel(this);
    icon->setAccessibleDescription(QStringLiteral("Upload"));
    const qreal dpr = devicePixelRatioF();
    // A 30-point symbol fills about a 36-pixel box.
    QImage image = SymbolCatalog::image(QStringLiteral("arrow.down.doc.fill"), int(std::lround(36 * dpr)),
        OnboardingStyle::violetLight());
    // hasIcon is false when the symbol is unavailable; the label then stays in the layout without
    // a pixmap.
    m_hasIcon = !image.isNull();
    if (m_hasIcon) {
        image.setDevicePixelRatio(dpr);
        icon->setPixmap(QPixmap::fromImage(image));
    }
    icon->setAlignment(Qt::AlignCenter);

    m_hintLabel = new QLabel(hint, this);
    // Plain text keeps the hint from being read as rich text.
    m_hintLabel->setTextFormat(Qt::PlainText);
    m_hintLabel->setFont(OnboardingStyle::systemFont(15, QFont::Bold));
    m_hintLabel->setAlignment(Qt::AlignCenter);
    colourLabel(m_hintLabel, OnboardingStyle::textPrimary());

    auto* formatsLabel = new QLabel(formats, this);
    formatsLabel->setTextFormat(Qt::PlainText);
    formatsLabel->setFont(OnboardingStyle::monospacedFont(10.5, QFont::DemiBold));
    formatsLabel->setAlignment(Qt::AlignCenter);
    colourLabel(formatsLabel, OnboardingStyle::textTertiary());

    auto* stack = new QVBoxLayout(this);
    // No style margins: the Interview Prompt window's zone is only 92 high.
    stack->setContentsMargins(12, 0, 12, 0);
    stack->setSpacing(8);
    // Equal stretches above and below centre the stack vertically.
    stack->addStretch(1);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addWidget(m_hintLabel, 0, Qt::AlignHCenter);
    stack->addWidget(formatsLabel, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    drawDashedBorder(false);
}

std::optional<QUrl> FileDropZoneView::fileURL(const QMimeData* data)
{
    // Null data or data without URLs gives nullopt.
    if (!data || !data->hasUrls())
        return std::nullopt;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            return url;
    return std::nullopt;
}

void FileDropZoneView::drawDashedBorder(bool highlight)
{
    m_border = {};
    // The border is inset by 1 with radius 13, so it sits just inside the radius-14 background.
    m_border.path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13, 13);
    m_border.highlighted = highlight;
    m_border.color = highlight ? OnboardingStyle::violetBrand() : OnboardingStyle::withAlpha(OnboardingStyle::ink(), 0.28);
    // The highlighted border is 2 wide, the resting border 1.5.
    m_border.width = highlight ? 2 : 1.5;
    update();
}

void FileDropZoneView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(rect(), 14, 14);
    p.fillPath(background, OnboardingStyle::withAlpha(Qt::white, 0.40));
    QPen pen(m_border.color, m_border.width);
    // Dash lengths in points: 6 drawn, 5 gap (Qt counts them in pen widths).
    pen.setDashPattern({ 6 / m_border.width, 5 / m_border.width });
    p.setPen(pen);
    p.drawPath(m_border.path);
}

void FileDropZoneView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    drawDashedBorder(false);
}

void FileDropZoneView::dragEnterEvent(QDragEnterEvent* event)
{
    // A refused enter gets no move or drop events for that drag and no highlight.
    if (!fileURL(event->mimeData())) {
        event->ignore();
        return;
    }
    drawDashedBorder(true);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileDropZoneView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!fileURL(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileDropZoneView::dragLeaveEvent(QDragLeaveEvent* event)
{
    drawDashedBorder(false);
    QWidget::dragLeaveEvent(event);
}

void FileDropZoneView::dropEvent(QDropEvent* event)
{
    // The border is reset before the check, so the highlight clears even when the drop is refused.
    drawDashedBorder(false);
    const auto url = fileURL(event->mimeData());
    if (!url) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    qCDebug(lcDropZone) << "file dropped";
    // onFile may be empty; the drop is still accepted.
    if (onFile)
        onFile(*url);
}
