/*
 * Lays out chips in a flow by hand. arrange walks the chips in order, placing each at its fitting
 * size and wrapping when it would pass the width. It either only measures, for heightForWidth and
 * sizeHint, or also sets geometry, on resize or when the list or spacing changes. Chips are held
 * as QPointer, so deleted ones are skipped.
 */
#include "UI/Onboarding/Kit/ChipFlowView.h"

#include <QResizeEvent>

ChipFlowView::ChipFlowView(QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ChipFlowView::setSpacing(int spacing)
{
    m_spacing = spacing;
    arrange(width(), true);
    updateGeometry();
}

QList<QWidget*> ChipFlowView::arrangedChips() const
{
    QList<QWidget*> out;
    for (const auto& c : m_chips)
        if (c)
            out << c.data();
    return out;
}

void ChipFlowView::setArrangedChips(const QList<QWidget*>& views)
{
    // Every direct child not in the new list is hidden, unparented and deleted later, including
    // children that were never chips.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!views.contains(child)) {
            child->hide();
            child->setParent(nullptr);
            child->deleteLater();
        }
    }
    m_chips.clear();
    for (QWidget* v : views) {
        // Null entries are dropped.
        if (!v)
            continue;
        v->setParent(this);
        v->show();
        // Raising each chip in list order stacks later chips above earlier ones.
        v->raise();
        m_chips << v;
    }
    arrange(width(), true);
    updateGeometry();
}

QSize ChipFlowView::fittingSize(const QWidget* view)
{
    // An invalid size hint such as (-1, -1) becomes zero, then is clamped to the view's minimum
    // and maximum sizes.
    const QSize s = view->sizeHint().expandedTo(QSize(0, 0));
    return s.expandedTo(view->minimumSize()).boundedTo(view->maximumSize());
}

int ChipFlowView::arrange(int width, bool apply) const
{
    int x = 0, y = 0, rowHeight = 0;
    for (const auto& view : m_chips) {
        if (!view)
            continue;
        const QSize size = fittingSize(view);
        // The x > 0 test keeps a chip wider than the row from leaving an empty row before it. For
        // example, at width 200 with spacing 8 and chips of 120 and 90, the second chip would
        // start at 128. Since 128 + 90 > 200, it wraps to y = rowHeight + 8.
        if (x > 0 && x + size.width() > width) {
            y += rowHeight + m_spacing;
            x = 0;
            rowHeight = 0;
        }
        if (apply)
            view->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + m_spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    // An empty list gives a height of 0.
    return y + rowHeight;
}

int ChipFlowView::heightForWidth(int width) const
{
    return arrange(width > 0 ? width : kDefaultWidth, false);
}

QSize ChipFlowView::sizeHint() const
{
    // The current width is used only after the widget has been explicitly resized; before that,
    // the 620 default is used.
    return { kDefaultWidth, heightForWidth(width() > 0 && testAttribute(Qt::WA_Resized) ? width() : 0) };
}

QSize ChipFlowView::minimumSizeHint() const
{
    // A minimum of zero lets the view shrink, with chips wrapping into more rows.
    return { 0, 0 };
}

void ChipFlowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(width(), true);
}
