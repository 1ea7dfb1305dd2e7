#pragma once

#include <QLineEdit>
#include <QSize>

// A text field whose text, cursor and selection sit inside an inner padding (12 × 9 by default).
// Its owners give it the rounded frame of corner radius 10 that the focus ring follows.
class PaddedTextFieldCell : public QLineEdit {
    Q_OBJECT
public:
    explicit PaddedTextFieldCell(QWidget* parent = nullptr);

    QSize padding() const { return m_padding; }
    void setPadding(const QSize& padding);

protected:
    // The kit's focus ring while the field has the keyboard focus.
    void paintEvent(QPaintEvent* event) override;

private:
    QSize m_padding { 12, 9 };
};
