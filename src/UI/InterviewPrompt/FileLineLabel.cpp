/*
 * Stores the line in three parts and, while word wrap is off, draws it itself so that only the
 * file name is elided, in its middle. shownText alone decides the drawn string; paintEvent draws
 * it, and refreshToolTip, run after each setLine and resize, compares it with text() to choose the
 * tool tip. Word wrap is on only for a plain line when setWrapsPlainLines asked for it, and then
 * QLabel's own painting and sizing are used.
 */
#include "UI/InterviewPrompt/FileLineLabel.h"

#include <QPainter>

void FileLineLabel::setLine(const QString& lead, const QString& fileName, const QString& tail)
{
    m_lead = lead;
    m_fileName = fileName;
    m_tail = tail;
    // Wrapping applies only to a line without a file name; a file line stays one line so its name
    // can be shortened.
    setWordWrap(m_wrapsPlainLines && fileName.isEmpty());
    setText(lead + fileName + tail);
    // The size hints depend on the parts, so the layout must ask again.
    updateGeometry();
    refreshToolTip();
    update();
}

void FileLineLabel::setPlainLine(const QString& text)
{
    setLine(QString(), QString(), text);
}

void FileLineLabel::setWrapsPlainLines(bool wraps)
{
    m_wrapsPlainLines = wraps;
    // Reapplied with the stored parts so the new wrap setting takes effect on the current line.
    setLine(m_lead, m_fileName, m_tail);
}

QString FileLineLabel::shownText() const
{
    if (wordWrap())
        return text();
    const QFontMetrics metrics = fontMetrics();
    const int width = contentsRect().width();
    if (metrics.horizontalAdvance(text()) <= width)
        return text();
    // Width left for the name once lead and tail are drawn whole; e.g. 200 px with a 20 px lead
    // and a 120 px tail leaves 60 px.
    const int room = width - metrics.horizontalAdvance(m_lead) - metrics.horizontalAdvance(m_tail);
    // With no name, or less room than one ellipsis, the whole line is cut at its end instead.
    if (m_fileName.isEmpty() || room < metrics.horizontalAdvance(QStringLiteral("\u2026")))
        return metrics.elidedText(text(), Qt::ElideRight, width);
    return m_lead + metrics.elidedText(m_fileName, Qt::ElideMiddle, room) + m_tail;
}

QSize FileLineLabel::sizeHint() const
{
    if (wordWrap() || m_fileName.isEmpty())
        return QLabel::sizeHint();
    // Asks for only the minimum width, so a long name never widens the window; the height stays
    // QLabel's.
    return { minimumSizeHint().width(), QLabel::sizeHint().height() };
}

QSize FileLineLabel::minimumSizeHint() const
{
    if (wordWrap())
        return QLabel::minimumSizeHint();
    // Room for the lead, a shortened name and what follows it, whole.
    const QFontMetrics metrics = fontMetrics();
    // A plain line asks for a fixed 40 px; a file line for its lead, one ellipsis and its tail.
    const int fixed = m_fileName.isEmpty() ? 40 : metrics.horizontalAdvance(m_lead + QStringLiteral("\u2026") + m_tail);
    const QMargins margins = contentsMargins();
    return { fixed + margins.left() + margins.right(), QLabel::minimumSizeHint().height() };
}

void FileLineLabel::paintEvent(QPaintEvent* event)
{
    if (wordWrap())
        return QLabel::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(contentsRect(), int(Qt::AlignLeft | Qt::AlignVCenter), shownText());
}

void FileLineLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refreshToolTip();
}

void FileLineLabel::refreshToolTip()
{
    // No tool tip while nothing is shortened.
    setToolTip(shownText() == text() ? QString() : text());
}
