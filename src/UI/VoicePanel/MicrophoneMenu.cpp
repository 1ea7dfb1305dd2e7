#include "UI/VoicePanel/MicrophoneMenu.h"

#include "Platform/X11/X11FocusShield.h"
#include "UI/VoicePanel/PanelColors.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QHash>
#include <QSet>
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
// A distinguishing part of a source name longer than this reads worse than a number.
constexpr int longestNamePart = 24;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char(':');
}

// Whether position i of name starts or ends a part between separators.
bool atBoundary(const QString& name, qsizetype i)
{
    return i <= 0 || i >= name.size() || isSeparator(name[i]) || isSeparator(name[i - 1]);
}

// What tells each name apart from the others: the name without the parts all of them begin and
// end with.
QStringList distinguishingParts(const QStringList& names)
{
    qsizetype shortest = names.first().size();
    for (const QString& n : names)
        shortest = std::min(shortest, n.size());
    const auto sharedAt = [&](auto charAt, qsizetype i) {
        return std::all_of(names.begin(), names.end(), [&](const QString& n) { return charAt(n, i) == charAt(names.first(), i); });
    };
    const auto front = [](const QString& n, qsizetype i) { return n[i]; };
    const auto back = [](const QString& n, qsizetype i) { return n[n.size() - 1 - i]; };
    qsizetype head = 0;
    while (head < shortest && sharedAt(front, head))
        ++head;
    while (head > 0 && !std::all_of(names.begin(), names.end(), [&](const QString& n) { return atBoundary(n, head); }))
        --head;
    qsizetype tail = 0;
    while (head + tail < shortest && sharedAt(back, tail))
        ++tail;
    while (tail > 0 && !std::all_of(names.begin(), names.end(), [&](const QString& n) { return atBoundary(n, n.size() - tail); }))
        --tail;
    QStringList parts;
    for (const QString& n : names) {
        QString part = n.mid(head, n.size() - head - tail);
        while (!part.isEmpty() && isSeparator(part.front()))
            part.remove(0, 1);
        while (!part.isEmpty() && isSeparator(part.back()))
            part.chop(1);
        parts.append(part);
    }
    return parts;
}

} // namespace

QStringList MicrophoneMenu::labels(const QList<Device>& devices)
{
    QStringList out;
    for (const Device& d : devices)
        out.append(d.name);
    QHash<QString, QList<qsizetype>> byDescription;
    for (qsizetype i = 0; i < devices.size(); ++i)
        byDescription[devices[i].name].append(i);
    for (const QList<qsizetype>& alike : std::as_const(byDescription)) {
        if (alike.size() < 2)
            continue;
        QStringList names;
        for (const qsizetype i : alike)
            names.append(devices[i].uid);
        QStringList parts = distinguishingParts(names);
        const bool telling = std::all_of(parts.begin(), parts.end(), [](const QString& p) { return !p.isEmpty() && p.size() <= longestNamePart; })
            && QSet<QString>(parts.begin(), parts.end()).size() == parts.size();
        for (qsizetype k = 0; k < alike.size(); ++k)
            out[alike[k]] = QStringLiteral("%1 (%2)").arg(devices[alike[k]].name, telling ? parts[k] : QString::number(k + 1));
    }
    return out;
}

void MicrophoneMenu::setDevices(const QList<Device>& devices, const QString& current)
{
    const QStringList shown = labels(devices);
    int selected = 0;
    {
        // Told once, when the choice is set below: the name's width and tool tip follow it.
        const QSignalBlocker rebuilding(this);
        clear();
        addItem(defaultDeviceName());
        for (qsizetype i = 0; i < devices.size(); ++i) {
            addItem(shown[i], devices[i].uid);
            if (shown[i] != devices[i].name)
                setItemData(count() - 1, shown[i] + QLatin1Char('\n') + devices[i].uid, Qt::ToolTipRole);
            if (!current.isEmpty() && devices[i].uid == current)
                selected = count() - 1;
        }
        setCurrentIndex(-1);
    }
    setCurrentIndex(selected);
}

MicrophoneMenu::MicrophoneMenu(QWidget* parent)
    : QComboBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // AdjustToContents would resize the box by itself on every change of its items, over the
    // controls beside it.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(0);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QVariant tip = itemData(index, Qt::ToolTipRole);
        setToolTip(tip.isValid() ? tip.toString() : itemText(index));
    });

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
