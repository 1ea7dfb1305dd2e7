#include "UI/VoicePanel/MicrophoneMenu.h"

#include "Platform/X11/X11FocusShield.h"
#include "UI/VoicePanel/PanelColors.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

constexpr int leftPadding = 2;
constexpr int arrowWidth = 8;
constexpr int arrowGap = 4;
constexpr int rightPadding = 2;

} // namespace

MicrophoneMenu::MicrophoneMenu(QWidget* parent)
    : QComboBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // AdjustToContents would resize the box by itself on every change of its items, over the
    // controls beside it.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(0);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& name) { setToolTip(name); });

    QAbstractItemView* list = view();
    list->setFocusPolicy(Qt::NoFocus);
    const QString background = PanelColors::popup().name();
    list->setStyleSheet(QStringLiteral(
        "QAbstractItemView { background: %1; color: white; border: 1px solid rgba(255,255,255,0.16);"
        " outline: 0; padding: 2px; selection-background-color: rgba(255,255,255,0.2); selection-color: white; }"
        "QAbstractItemView::item { color: white; padding: 2px 6px; }"
        "QAbstractItemView::item:selected { background: rgba(255,255,255,0.2); }").arg(background));
    QPalette palette = list->palette();
    palette.setColor(QPalette::Base, PanelColors::popup());
    palette.setColor(QPalette::Window, PanelColors::popup());
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(90, 90, 90));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    list->setPalette(palette);
    if (QWidget* container = list->parentWidget()) {
        container->setPalette(palette);
        container->setStyleSheet(QStringLiteral("background: %1;").arg(background));
    }
}

MicrophoneMenu::~MicrophoneMenu()
{
    X11FocusShield::shared().release(m_listWindow); // the id may name another window later
}

QSize MicrophoneMenu::sizeHint() const
{
    const QFontMetrics metrics(font());
    int text = 0;
    for (int i = 0; i < count(); ++i)
        text = std::max(text, metrics.horizontalAdvance(itemText(i)));
    return QSize(leftPadding + text + arrowGap + arrowWidth + rightPadding, metrics.height() + 4);
}

int MicrophoneMenu::widthShowing(const QString& name) const
{
    const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(name)));
    return leftPadding + text + arrowGap + arrowWidth + rightPadding;
}

int MicrophoneMenu::widthWithin(int most) const
{
    const int chrome = leftPadding + arrowGap + arrowWidth + rightPadding;
    if (widthShowing(currentText()) <= most)
        return widthShowing(currentText());
    return widthShowing(shortened(std::max(0, most - chrome)));
}

QString MicrophoneMenu::shortened(int textWidth) const
{
    return QFontMetrics(font()).elidedText(currentText(), Qt::ElideMiddle, textWidth);
}

QSize MicrophoneMenu::minimumSizeHint() const
{
    return QSize(leftPadding + arrowWidth + rightPadding, QFontMetrics(font()).height() + 4);
}

QRect MicrophoneMenu::arrowRect() const
{
    return QRect(width() - rightPadding - arrowWidth, 0, arrowWidth, height());
}

QRect MicrophoneMenu::textRect() const
{
    return QRect(leftPadding, 0, std::max(0, width() - leftPadding - arrowGap - arrowWidth - rightPadding), height());
}

QString MicrophoneMenu::displayedText() const
{
    return shortened(textRect().width());
}

void MicrophoneMenu::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font());
    p.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 90));
    p.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter, displayedText());

    // A small chevron pointing down.
    const QRectF a = arrowRect();
    const double cx = a.center().x(), cy = a.center().y();
    QPainterPath chevron;
    chevron.moveTo(cx - 3, cy - 1.5);
    chevron.lineTo(cx, cy + 1.5);
    chevron.lineTo(cx + 3, cy - 1.5);
    p.setPen(QPen(QColor(255, 255, 255, 190), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
}

void MicrophoneMenu::showPopup()
{
    // A popup grabs the keyboard on X11: typing would leave the window in front and the global
    // shortcuts would stop reaching their root grabs. The list is driven by the mouse, so the grab
    // is handed back at once, and the focus it gives the list for that moment is kept from Qt
    // (which would close the list when the focus leaves it). The pointer grab stays: a click
    // outside still closes the list.
    QWidget* container = view()->window();
    m_listWindow = quint32(container->winId());
    X11FocusShield::shared().shield(m_listWindow);
    QComboBox::showPopup();
    if (container->windowHandle())
        container->windowHandle()->setKeyboardGrabEnabled(false);
}
