#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

// Lays its views out in wrapping rows, left to right, each at its fitting size. It owns them:
// assigning a new list deletes every earlier child that is not in it.
class ChipFlowView : public QWidget {
    Q_OBJECT
public:
    // The width the rows are measured at before the view has one.
    static constexpr int kDefaultWidth = 620;

    explicit ChipFlowView(QWidget* parent = nullptr);

    int spacing() const { return m_spacing; }
    void setSpacing(int spacing);
    QList<QWidget*> arrangedChips() const;
    void setArrangedChips(const QList<QWidget*>& views);

    // The total height of the rows at a width (the default width for a width of 0 or less).
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int arrange(int width, bool apply) const;
    static QSize fittingSize(const QWidget* view);

    int m_spacing = 8;
    QList<QPointer<QWidget>> m_chips;
};
