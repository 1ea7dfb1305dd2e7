#pragma once

#include "UI/VoicePanel/StyledText.h"

#include <QAbstractButton>
#include <QImage>

// The panel's filled, rounded action button: an optional leading image and a title in runs (a
// title and a dimmer hint), drawn over the fill; pressed, the fill darkens a fifth towards black.
// A translucent run (the dimmer hint) is drawn in an ink that reads on the fill as it shows over
// the pill's backdrop (HintInk).
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PillButton(QWidget* parent = nullptr);

    QColor fillColor() const { return m_fillColor; }
    void setFillColor(const QColor& color);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    int horizontalPadding() const { return m_horizontalPadding; }
    void setHorizontalPadding(int padding);
    // The opaque colour the pill lies on, under its fill; by default the fill counts as opaque.
    void setBackdrop(const QColor& color);

    const StyledText& styledTitle() const { return m_title; }
    void setStyledTitle(const StyledText& title);
    const QImage& image() const { return m_image; }
    void setImage(const QImage& image); // a null image shows none

    // The fill as drawn now.
    QColor currentFill() const;

    // The content's own width, widened by twice the horizontal padding; the height is fixed.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The width the pill takes with a title: its size hint for that title, at least its minimum width.
    int widthFor(const StyledText& title) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int contentWidth(const StyledText& title) const;

    QColor m_fillColor;
    double m_cornerRadius = 6;
    int m_horizontalPadding = 0;
    QColor m_backdrop;
    StyledText m_title;
    QImage m_image;
};
