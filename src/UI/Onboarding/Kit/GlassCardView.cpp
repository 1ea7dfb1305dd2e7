/*
 * GlassCardView paints a translucent rounded card with a 1-pixel border. FeatureCardView builds on
 * it a row holding a gradient icon tile and a column with an elided title over a wrapping blurb.
 * Tile and ElidedLabel are private widgets that paint themselves. The card asks for
 * height-for-width, so its height follows how the blurb wraps at the width its layout is given.
 */
#include "UI/Onboarding/Kit/GlassCardView.h"

#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/SymbolCatalog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

GlassCardView::GlassCardView(QWidget* parent)
    : QWidget(parent)
{
    // A translucent background lets the parent show outside the rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
}

void GlassCardView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A half-pixel inset puts the 1-pixel border on pixel centres.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, kCornerRadius, kCornerRadius);
    p.fillPath(path, OnboardingStyle::cardBackground());
    p.setPen(QPen(OnboardingStyle::cardBorder(), 1));
    p.drawPath(path);
}

// The tile paints its gradient over its own bounds, so the gradient always follows the tile.
class FeatureCardView::Tile : public QWidget {
public:
    // The description passed in, the card's title, becomes the tile's accessible description.
    Tile(const QString& symbol, const QString& description, QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(kTileSize, kTileSize);
        setAccessibleDescription(description);
        // An 18-point symbol fills about a 22-pixel box.
        icon = SymbolCatalog::image(symbol, int(std::lround(22 * devicePixelRatioF())), Qt::white);
        // A null icon leaves the tile showing only its gradient, and hasIcon reports false.
        if (!icon.isNull())
            icon.setDevicePixelRatio(devicePixelRatioF());
    }

    QImage icon;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        // The gradient runs diagonally from violet at the top-left to pink at the bottom-right,
        // both at 0.9 alpha.
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, OnboardingStyle::withAlpha(OnboardingStyle::violetLight(), 0.9));
        g.setColorAt(1, OnboardingStyle::withAlpha(OnboardingStyle::pink(), 0.9));
        QPainterPath path;
        path.addRoundedRect(r, 12, 12);
        p.fillPath(path, g);
        if (!icon.isNull()) {
            // The device-independent size centres the icon in points, not pixels.
            const QSizeF s = icon.deviceIndependentSize();
            p.drawImage(QPointF((width() - s.width()) / 2.0, (height() - s.height()) / 2.0), icon);
        }
    }
};

// One line, cut at the end with an ellipsis when the width is short.
class FeatureCardView::ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, QWidget* parent)
        : QWidget(parent)
        , text(text)
    {
        // An Ignored horizontal policy means a long title never widens the card; it is elided
        // instead.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return { fontMetrics().horizontalAdvance(text), fontMetrics().height() }; }
    // A zero minimum width lets the layout squeeze the title down to just an ellipsis.
    QSize minimumSizeHint() const override { return { 0, fontMetrics().height() }; }

    QString text;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(OnboardingStyle::textPrimary());
        p.setFont(font());
        // The text is cut to the label's current width at each paint.
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            fontMetrics().elidedText(text, Qt::ElideRight, width()));
    }
};

FeatureCardView::FeatureCardView(const QString& symbol, const QString& title, const QString& blurb, QWidget* parent)
    : GlassCardView(parent)
{
    m_tile = new Tile(symbol, title, this);
    m_title = new ElidedLabel(title, this);
    m_title->setFont(OnboardingStyle::systemFont(16.5, QFont::Bold));
    m_blurb = new QLabel(blurb, this);
    m_blurb->setWordWrap(true);
    m_blurb->setTextFormat(Qt::PlainText);
    m_blurb->setFont(OnboardingStyle::systemFont(13));
    QPalette pal = m_blurb->palette();
    pal.setColor(QPalette::WindowText, OnboardingStyle::textSecondary());
    m_blurb->setPalette(pal);
    // An Ignored width plus height-for-width lets the blurb wrap to whatever width the row gives
    // it, rather than widening the card.
    QSizePolicy blurbPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    blurbPolicy.setHeightForWidth(true);
    m_blurb->setSizePolicy(blurbPolicy);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    row->setSpacing(16);
    row->addWidget(m_tile, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(5);
    column->addWidget(m_title);
    column->addWidget(m_blurb);
    // A stretch of 1 gives the text column all the width left after the tile.
    row->addLayout(column, 1);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QWidget* FeatureCardView::tile() const
{
    return m_tile;
}

bool FeatureCardView::hasIcon() const
{
    return !m_tile->icon.isNull();
}

QString FeatureCardView::titleText() const
{
    // This returns the full title, not the elided text shown on screen.
    return m_title->text;
}
