#pragma once

#include <QLineEdit>
#include <QSize>

// A text field whose text, cursor and selection sit inside an inner padding (12 × 9 by default).
class PaddedTextFieldCell : public QLineEdit {
    Q_OBJECT
public:
    explicit PaddedTextFieldCell(QWidget* parent = nullptr);

    QSize padding() const { return m_padding; }
    void setPadding(const QSize& padding);

private:
    QSize m_padding { 12, 9 };
};
