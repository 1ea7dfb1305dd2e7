/*
 * Builds the small Qt pieces that the onboarding screens share: plain and rich-text labels, tinted
 * symbol labels, an app-icon image, a square image that shrinks with its layout, zero-margin
 * vertical stacks and glass row cards. It also defines the controller helpers for a screen's
 * header, a styled text field, a row of keycaps and a fixed-height spacer. Most factories return a
 * new widget without a parent, for the caller to add to a layout. stack() is the exception: it
 * installs its layout on the widget it is given. rowCard hands back its description label and an
 * empty trailing row, so callers can recolour the text and add controls at the right.
 */
#include "UI/Onboarding/OnboardingWidgets.h"

#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/ImageEffects.h"
#include "UI/SymbolCatalog.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QIcon>
#include <QLabel>
#include <QPainter>

#include <cmath>

namespace OnboardingWidgets {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    // The caller may pass a parent directly; without one, the label gets its owner when it is
    // added to a layout.
    auto* l = new QLabel(text, parent);
    // Plain text means a string such as "<b>" is shown literally instead of being auto-detected
    // and parsed as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    OnboardingStyle::setTextColor(l, color);
    return l;
}


QImage appIconImage(int side)
{
    // If the resource cannot be loaded, the caller gets a null image, which ShrinkingImage skips
    // when painting.
    const QIcon icon(QStringLiteral(":/AppIcon.svg"));
    if (icon.isNull())
        return {};
    // The icon is rendered at twice the side, cropped to its opaque part, then scaled back into a
    // 2*side box with the aspect kept. With side 64, a trimmed 100x80 picture comes back as
    // 128x102, so the visible art fills the box instead of its transparent border.
    return ImageEffects::trimmedToOpaqueContent(icon.pixmap(side * 2, side * 2).toImage())
        .scaled(side * 2, side * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

namespace {

// Reports a width of m_side and a height between m_leastSide and m_side. The layout can squeeze
// the height, and the picture is then drawn in the largest centred square that fits.
class ShrinkingImage : public QWidget {
public:
    ShrinkingImage(const QImage& image, int side, int leastSide)
        : m_image(image)
        , m_side(side)
        , m_leastSide(leastSide)
    {
        // A fixed horizontal policy keeps the width at side. A preferred vertical policy lets the
        // layout take the height down to minimumSizeHint's leastSide, and the maximum height stops
        // it growing past side.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        setMaximumHeight(side);
    }
    QSize sizeHint() const override { return { m_side, m_side }; }
    QSize minimumSizeHint() const override { return { m_side, m_leastSide }; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_image.isNull())
            return;
        // The square follows the smaller dimension. At 120 wide and 90 high, the image is drawn
        // 90x90 at x 15, y 0.
        const int side = std::min(width(), height());
        QPainter painter(this);
        // Smooth filtering matters here because the stored image is usually larger than the square
        // it is drawn into.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect((width() - side) / 2, (height() - side) / 2, side, side), m_image);
    }

private:
    QImage m_image;
    int m_side;
    int m_leastSide;
};

} // namespace

QWidget* shrinkingImage(const QImage& image, int side, int leastSide)
{
    return new ShrinkingImage(image, side, leastSide);
}

QLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& color)
{
    QLabel* l = label(text, font, color);
    // Wrapping lets the label grow taller in a vertical stack rather than forcing the window
    // wider.
    l->setWordWrap(true);
    return l;
}

QLabel* titleLabel(const std::vector<OnboardingStyle::StyledSpan>& spans)
{
    // The spans are converted to HTML, so the label must use RichText to render their fonts and
    // colours.
    auto* l = new QLabel(OnboardingStyle::toHtml(spans));
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    return l;
}

QVBoxLayout* stack(QWidget* root, int spacing)
{
    auto* layout = new QVBoxLayout(root);
    // With zero margins, a screen's children line up with the content container's edges; spacing
    // is the only gap between them.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* symbolLabel(const QString& symbol, double pointSize, const QColor& tint, const QString& description)
{
    auto* l = new QLabel();
    l->setAccessibleDescription(description);
    l->setAlignment(Qt::AlignCenter);
    // The ratio is read from the new label before it is placed, and is used both to size the
    // pixels and to tag the image.
    const qreal dpr = l->devicePixelRatioF();
    // Renders at 1.25 times the point size in device pixels. For 17 pt on a ratio-2 screen, that
    // is lround(42.5) = 43 px, shown at about 21.5 logical px once the ratio is set.
    QImage image = SymbolCatalog::image(symbol, int(std::lround(pointSize * 1.25 * dpr)), tint);
    // If the catalog has no image, the label stays empty apart from its accessible description.
    if (!image.isNull()) {
        image.setDevicePixelRatio(dpr);
        l->setPixmap(QPixmap::fromImage(image));
    }
    return l;
}

RowCard rowCard(const QString& symbol, const QString& title, const QString& text, bool wrapText, int trailingInset)
{
    auto* card = new GlassCardView();
    // The fixed 66 height also bounds the wrapped description below.
    card->setFixedHeight(66);
    auto* row = new QHBoxLayout(card);
    // The leading inset is fixed at 18; the caller chooses the trailing one, so trailing controls
    // can sit closer to or further from the card's edge.
    row->setContentsMargins(18, 0, trailingInset, 0);
    row->setSpacing(14);
    // The title doubles as the icon's accessible description.
    QLabel* icon = symbolLabel(symbol, 17, OnboardingStyle::violetDeep(), title);
    icon->setFixedWidth(26);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    // Stretches above and below centre the title and description vertically within the card.
    column->addStretch(1);
    column->addWidget(label(title, OnboardingStyle::systemFont(13.5, QFont::Bold), OnboardingStyle::textPrimary()));
    QLabel* description = label(text, OnboardingStyle::systemFont(11.5), OnboardingStyle::textSecondary());
    if (wrapText) {
        description->setWordWrap(true);
        // With wrapping on, the text is capped at two lines plus 2 px, so a long blurb cannot push
        // the card past its 66 height.
        description->setMaximumHeight(description->fontMetrics().lineSpacing() * 2 + 2);
    }
    column->addWidget(description);
    column->addStretch(1);
    row->addLayout(column, 1);
    // Left empty here; callers such as the hotkeys screen add keycaps to it after the card is
    // returned.
    auto* trailing = new QHBoxLayout();
    trailing->setSpacing(12);
    row->addLayout(trailing);
    return { card, description, trailing };
}

} // namespace OnboardingWidgets

// The controller's helpers that every step screen shares.

QWidget* OnboardingWindowController::headerStack(
    const QString& eyebrow, const std::vector<OnboardingStyle::StyledSpan>& title, const QString& subtitle)
{
    // Eyebrow, title and subtitle are stacked 10 apart. The eyebrow is upper-cased and set in a
    // bold monospaced font.
    auto* root = new QWidget();
    QVBoxLayout* layout = OnboardingWidgets::stack(root, 10);
    layout->addWidget(OnboardingWidgets::label(
        eyebrow.toUpper(), OnboardingStyle::monospacedFont(10.5, QFont::Bold), OnboardingStyle::violetDeep()));
    layout->addWidget(OnboardingWidgets::titleLabel(title));
    layout->addWidget(
        OnboardingWidgets::wrappingLabel(subtitle, OnboardingStyle::systemFont(13.5), OnboardingStyle::textSecondary()));
    return root;
}

QLineEdit* OnboardingWindowController::darkTextField(const QString& placeholder)
{
    auto* field = new PaddedTextFieldCell();
    field->setPlaceholderText(placeholder);
    field->setFrame(false);
    field->setFont(OnboardingStyle::systemFont(13));
    field->setFixedHeight(40);
    // Turns off the extra macOS focus ring, which would draw outside the rounded border set below.
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    const QColor ink = OnboardingStyle::ink();
    // The background is white at alpha 178, and the border uses the ink colour at alpha 41; the
    // same ink is used for the text.
    field->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255,255,255,178); border: 1px solid rgba(%1,%2,%3,41);"
                                        " border-radius: 10px; color: rgb(%1,%2,%3); }")
                             .arg(ink.red())
                             .arg(ink.green())
                             .arg(ink.blue()));
    // The style sheet does not colour the placeholder, so that colour is set through the palette.
    QPalette pal = field->palette();
    pal.setColor(QPalette::PlaceholderText, OnboardingStyle::textTertiary());
    field->setPalette(pal);
    return field;
}

QWidget* OnboardingWindowController::keycapRow(const QStringList& keys)
{
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    const QColor ink = OnboardingStyle::ink();
    // One framed label per key, in order, 5 apart. An empty list yields an empty row.
    for (const QString& key : keys) {
        QLabel* cap
            = OnboardingWidgets::label(key, OnboardingStyle::monospacedFont(12, QFont::Bold), OnboardingStyle::textPrimary());
        cap->setObjectName(QStringLiteral("keycap"));
        cap->setIndent(0); // a framed label would indent its text by half an "x" more
        // As wide as the text plus the 9 on each side, not a label's rounded-up text rectangle.
        cap->setFixedWidth(int(std::ceil(QFontMetricsF(cap->font()).horizontalAdvance(key))) + 2 * 9);
        // The text sits 4 below the cap's outer edge, 5 above it and 9 in from each side; the 1 px
        // border is part of that inset, the padding is the rest.
        cap->setStyleSheet(QStringLiteral("QLabel { background: rgba(255,255,255,230); border: 1px solid rgba(%1,%2,%3,56);"
                                          " border-radius: 6px; padding: 3px 8px 4px 8px; }")
                               .arg(ink.red())
                               .arg(ink.green())
                               .arg(ink.blue()));
        // Width example: a key whose text advances 23.4 px gets ceil(23.4) + 18 = 42 px.
        layout->addWidget(cap);
    }
    return row;
}

QWidget* OnboardingWindowController::spacer(int height)
{
    auto* view = new QWidget();
    // Only the height is fixed; the width follows the layout.
    view->setFixedHeight(height);
    return view;
}
