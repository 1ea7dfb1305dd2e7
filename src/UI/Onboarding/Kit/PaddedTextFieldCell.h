#pragma once

#include <QLineEdit>
#include <QRect>
#include <QSize>

// A text field whose text, cursor and selection sit inside an inner padding (12 × 9 by default).
// Its owners give it the rounded frame of corner radius 10 that the focus ring follows.
class PaddedTextFieldCell : public QLineEdit {
    Q_OBJECT
public:
    explicit PaddedTextFieldCell(QWidget* parent = nullptr);

    QSize padding() const { return m_padding; }
    // Keeps the text, its cursor and its selection in drawingRect(rect()).
    void setPadding(const QSize& padding);
    // Where the text is drawn in bounds: the padded bounds.
    QRect drawingRect(const QRect& bounds) const { return padded(bounds); }

protected:
    // The kit's focus ring while the field has the keyboard focus.
    void paintEvent(QPaintEvent* event) override;

private:
    // rect inset by the padding's width on the left and right and its height at the top and bottom.
    QRect padded(const QRect& rect) const
    {
        return rect.adjusted(m_padding.width(), m_padding.height(), -m_padding.width(), -m_padding.height());
    }

    QSize m_padding { 12, 9 };
};
