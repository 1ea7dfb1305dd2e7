/*
 * Draws the panel's status banner, an icon and a message in a rounded box. showMessage stores the
 * text and picks the tint and icon from the severity, but the label only gets its text in place(),
 * so place must follow showMessage. place() wraps the message to at most two lines through
 * fitted() and shrinks the box to its longest line, and paintEvent fills the box with the dark
 * base and then the tint.
 */
#include "UI/VoicePanel/PanelBanner.h"

#include "UI/SymbolCatalog.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/StyledText.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

namespace {

constexpr int sideGap = 12;
// 26 px before the text: the icon sits at x 8, is 12 wide, and leaves a 6 px gap.
constexpr int leading = 8 + 12 + 6; // padding, icon, gap
constexpr int trailing = 8;
constexpr int verticalPadding = 5;
constexpr int maxLines = 2;

} // namespace

PanelBanner::PanelBanner(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("statusBanner"));
    setAttribute(Qt::WA_TranslucentBackground); // only the rounded box is drawn
    m_statusBannerIcon = new QLabel(this);
    m_statusBannerIcon->setAccessibleName(QStringLiteral("Warning"));
    m_label = new QLabel(this);
    m_label->setFont(panelFont(10, QFont::Medium));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_label->setStyleSheet(QStringLiteral("color: white; font-size: 10px;"));
    hide();
}

void PanelBanner::showMessage(const QString& text, Severity severity)
{
    m_text = text;
    setToolTip(text);
    // An empty message keeps the old severity, icon and background; only the label and visibility
    // change.
    if (text.isEmpty()) {
        m_label->clear();
        hide();
        return;
    }
    QColor tint;
    switch (severity) {
    case Severity::info:
        m_background = PanelColors::white(0.1);
        m_iconName = QStringLiteral("info.circle.fill");
        tint = PanelColors::white(0.85);
        break;
    case Severity::warning:
        m_background = PanelColors::withAlpha(PanelColors::yellow(), 0.22);
        m_iconName = QStringLiteral("exclamationmark.triangle.fill");
        tint = PanelColors::yellow();
        break;
    case Severity::error:
        m_background = PanelColors::withAlpha(PanelColors::red(), 0.22);
        m_iconName = QStringLiteral("exclamationmark.octagon.fill");
        tint = PanelColors::red();
        break;
    }
    m_severity = severity;
    const QImage image = SymbolCatalog::image(m_iconName, 12, tint);
    // A missing symbol gives an empty pixmap, so the banner still shows without an icon.
    m_statusBannerIcon->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    show();
    update();
}

QString PanelBanner::fitted(int width) const
{
    // Words break between lines, and a word wider than a line (a file path) anywhere in it; what
    // does not fit in maxLines is cut at the end of the last one.
    const QFontMetrics metrics(m_label->font());
    QTextLayout layout(m_text, m_label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // When the second line comes, everything from its start is put on that one line, elided at
        // the right, whatever the layout would have wrapped.
        if (lines.size() == maxLines - 1) {
            lines << metrics.elidedText(m_text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        // trimmed drops the space left at a wrap.
        lines << m_text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

void PanelBanner::place(const QSize& parent, int centreY)
{
    // At least 1 so that a narrow parent never gives a zero or negative width: a 300 px parent
    // gives 300 - 24 - 26 - 8 = 242.
    const int maxText = std::max(1, parent.width() - 2 * sideGap - leading - trailing);
    const QString shown = fitted(maxText);
    if (m_label->text() != shown)
        m_label->setText(shown);
    const QFontMetrics metrics(m_label->font());
    int textWidth = 1;
    for (const QString& line : shown.split(QLatin1Char('\n')))
        textWidth = std::max(textWidth, std::min(metrics.horizontalAdvance(line) + 2, maxText));
    const int labelHeight = int(shown.count(QLatin1Char('\n')) + 1) * metrics.lineSpacing();
    const int width = leading + textWidth + trailing;
    const int height = labelHeight + 2 * verticalPadding;
    // The box is kept inside the parent; when it is taller than the parent, its top is 0.
    const int top = std::clamp(centreY - height / 2, 0, std::max(0, parent.height() - height));
    setGeometry((parent.width() - width) / 2, top, width, height);
    m_statusBannerIcon->setGeometry(8, (height - 12) / 2, 12, 12);
    m_label->setGeometry(leading, verticalPadding, textWidth, labelHeight);
    // raise keeps the banner above siblings created later, such as the waveform.
    raise();
}

void PanelBanner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 6, 6);
    // The base goes first, so the translucent tint over it reads the same over any bars.
    p.fillPath(box, PanelColors::controlBar());
    p.fillPath(box, m_background);
}
