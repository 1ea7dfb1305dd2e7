#pragma once

#include <QWidget>

class QLabel;

// The translucent rounded card that groups a screen's content; owners add children and a layout.
class GlassCardView : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kCornerRadius = 14;

    explicit GlassCardView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A glass card with a gradient symbol tile, a one-line title and a wrapping blurb. Its height
// follows its content at the width its owner gives it.
class FeatureCardView : public GlassCardView {
    Q_OBJECT
public:
    static constexpr int kMargin = 18;
    static constexpr int kTileSize = 44;

    FeatureCardView(const QString& symbol, const QString& title, const QString& blurb, QWidget* parent = nullptr);

    QWidget* tile() const;
    // Whether the tile shows the symbol (false for a name the catalogue does not have).
    bool hasIcon() const;
    QString titleText() const;
    QLabel* blurbLabel() const { return m_blurb; }

private:
    class Tile;
    class ElidedLabel;
    Tile* m_tile = nullptr;
    ElidedLabel* m_title = nullptr;
    QLabel* m_blurb = nullptr;
};
