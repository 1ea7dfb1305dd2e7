/*
 * Builds the history panel's widget tree inside a given root window and returns pointers to the
 * widgets the controller needs, gathered in a SearchPanelContentView. A vertical layout stacks the
 * search row, a one-pixel separator and a grid whose single cell holds the card list, the
 * empty-state label and the spinner, so the label and spinner sit over the list's centre. Palette
 * colours are written into style sheets as rgba() strings by the local helper. All four inline
 * buttons come from one factory, so they share flat styling and Tab-only focus. Widgets are only
 * created and placed here; no signals are connected.
 */
#include "UI/SearchPanel/SearchPanelContentView.h"

#include "UI/FocusRingOverlay.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/SearchPanel/SearchPanelWindow.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "UI/SymbolCatalog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Formats a colour for a Qt style sheet, with integer red, green and blue from 0 to 255 and alpha
// as a fraction: opaque red gives rgba(255, 0, 0, 1).
QString rgba(const QColor& c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Makes a square, borderless icon button whose icon is as large as the button, so the symbol fills
// it. The description becomes the accessible name, since the button shows no text.
QPushButton* makeInlineButton(const QString& symbol, const QString& description, const QColor& tint, int size,
    QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    // Reached by Tab (a click leaves the focus in the search field); Space presses it.
    button->setFocusPolicy(Qt::TabFocus);
    button->setFixedSize(size, size);
    button->setAccessibleName(description);
    button->setCursor(Qt::ArrowCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    button->setIcon(SymbolCatalog::icon(symbol, tint));
    button->setIconSize(QSize(size, size));
    return button;
}

} // namespace

// Every widget is parented to root or to the chrome inside it, so root owns them all; the returned
// struct only holds raw pointers into that tree.
SearchPanelContentView SearchPanelContentView::build(QWidget* root, TranscriptCardModel* model,
    TranscriptCardDelegate* delegate, Clock& clock)
{
    SearchPanelContentView content;
    auto* rootLayout = new QVBoxLayout(root);
    // Only a top margin of 14; with no side margins the separator spans the full width of the
    // window.
    rootLayout->setContentsMargins(0, 14, 0, 0);
    rootLayout->setSpacing(0);

    // Search row: the chrome around the field, then the close button.
    auto* searchRow = new QHBoxLayout();
    searchRow->setContentsMargins(16, 0, 12, 0);
    searchRow->setSpacing(12);
    auto* chrome = new QFrame(root);
    chrome->setObjectName(QStringLiteral("searchChrome"));
    // The chrome is 34 high around a field fixed at 22, which leaves room for the border and the
    // rounded corners.
    chrome->setFixedHeight(34);
    chrome->setStyleSheet(QStringLiteral("#searchChrome { border: 1px solid %1; border-radius: 10px; background: %2; }")
                              .arg(rgba(SearchPanelPalette::chromeBorder()), rgba(SearchPanelPalette::chromeBackground())));
    auto* chromeLayout = new QHBoxLayout(chrome);
    chromeLayout->setContentsMargins(10, 0, 8, 0);
    chromeLayout->setSpacing(8);

    auto* bubble = new QLabel(chrome);
    bubble->setObjectName(QStringLiteral("iconBubble"));
    bubble->setFixedSize(18, 18);
    bubble->setAlignment(Qt::AlignCenter);
    bubble->setAccessibleName(QStringLiteral("Transcripts"));
    bubble->setStyleSheet(QStringLiteral("#iconBubble { border-radius: 9px; background: %1; }")
                              .arg(rgba(SearchPanelPalette::iconBubbleBackground())));
    // The symbol is rendered at physical size, 12 logical pixels times the device pixel ratio
    // rounded up (24 at a ratio of 2, 18 at 1.5). It is then tagged with that ratio so it draws 12
    // logical pixels wide and stays sharp.
    QPixmap waveform = QPixmap::fromImage(SymbolCatalog::image(QStringLiteral("waveform"),
        int(std::ceil(12 * root->devicePixelRatioF())), SearchPanelPalette::secondaryText()));
    waveform.setDevicePixelRatio(root->devicePixelRatioF());
    bubble->setPixmap(waveform);
    chromeLayout->addWidget(bubble);

    QLineEdit* field = content.searchField = new QLineEdit(chrome);
    field->setPlaceholderText(QStringLiteral("Search transcript history\u2026"));
    field->setFrame(false);
    field->setFixedHeight(22);
    QFont fieldFont = field->font();
    // Sizes are given in pixels and converted to points with SearchPanelFonts::pointsPerPixel, so
    // 14 here means a 14-pixel font.
    fieldFont.setPointSizeF(14 * SearchPanelFonts::pointsPerPixel);
    field->setFont(fieldFont);
    QPalette fieldPalette = field->palette();
    fieldPalette.setColor(QPalette::Text, Qt::white);
    // The style sheet sets text colour and background but not the placeholder colour, which only
    // the palette supplies.
    fieldPalette.setColor(QPalette::PlaceholderText, SearchPanelPalette::tertiaryText());
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(fieldPalette);
    // Turns off the native macOS focus rectangle around the field.
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: white; }"));
    FocusRingOverlay::exclude(field);
    // Stretch factor 1, so the field takes all spare width between the bubble and the buttons.
    chromeLayout->addWidget(field, 1);

    content.micButton = makeInlineButton(QStringLiteral("mic.fill"), QStringLiteral("Voice transcription"),
        SearchPanelPalette::secondaryText(), 14, chrome);
    content.micButton->setToolTip(QStringLiteral("Start voice recording"));
    chromeLayout->addWidget(content.micButton);

    QPushButton* clear = content.clearButton = makeInlineButton(QStringLiteral("xmark.circle.fill"),
        QStringLiteral("Clear"), SearchPanelPalette::tertiaryText(), 14, chrome);
    // The hidden clear button keeps its place, so the microphone button never moves.
    QSizePolicy keep = clear->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    clear->setSizePolicy(keep);
    // Hidden at first; the controller shows it only while the field holds text.
    clear->hide();
    chromeLayout->addWidget(clear);
    searchRow->addWidget(chrome, 1);

    // The close button is larger, at 20, and sits outside the chrome, directly in the root's row.
    content.closeButton = makeInlineButton(QStringLiteral("xmark.circle.fill"), QStringLiteral("Close"),
        SearchPanelPalette::tertiaryText(), 20, root);
    searchRow->addWidget(content.closeButton, 0, Qt::AlignVCenter);
    rootLayout->addLayout(searchRow);

    rootLayout->addSpacing(10);
    auto* separator = new QFrame(root);
    separator->setFixedHeight(1);
    QColor line = SearchPanelPalette::panelBorder();
    // The separator uses the panel border colour at 70% opacity.
    line.setAlphaF(0.7f);
    separator->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(rgba(line)));
    rootLayout->addWidget(separator);
    rootLayout->addSpacing(4);

    // The row of cards, with the spinner and the empty-state text over its centre.
    auto* area = new QGridLayout();
    area->setContentsMargins(0, 0, 0, 0);
    TranscriptCardListView* row = content.collectionView = new TranscriptCardListView(root);
    row->setModel(model);
    row->setItemDelegate(delegate);
    // Without auto-scroll the view does not scroll when a drag nears its edges; the controller
    // handles scrolling itself.
    row->setAutoScroll(false);
    // Click focus only, so Tab does not land on the list.
    row->setFocusPolicy(Qt::ClickFocus);
    // The right inset is 16 minus the delegate's gap, so the trailing gap after the last card
    // counts toward the margin; a gap of 8 would leave 8 visible on the right against 16 on the
    // left.
    row->setViewportMargins(16, 8, 16 - TranscriptCardDelegate::gap, 8);
    // With a custom policy the view emits customContextMenuRequested, and the controller builds
    // the menu.
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    area->addWidget(row, 0, 0);

    QLabel* empty = content.emptyStateLabel = new QLabel(root);
    QFont emptyFont = empty->font();
    emptyFont.setPointSizeF(13 * SearchPanelFonts::pointsPerPixel);
    empty->setFont(emptyFont);
    empty->setAlignment(Qt::AlignCenter);
    empty->setWordWrap(true);
    empty->setContentsMargins(24, 0, 24, 0);
    QPalette emptyPalette = empty->palette();
    emptyPalette.setColor(QPalette::WindowText, SearchPanelPalette::tertiaryText());
    empty->setPalette(emptyPalette);
    // Clicks pass through the label to the list beneath it.
    empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    empty->hide();
    // As wide as the row (24 from its sides): a sentence that fits stays on one line.
    area->addWidget(empty, 0, 0, Qt::AlignVCenter);
    // The spinner takes the shared clock, and is stopped until the controller starts it during a
    // search.
    content.spinner = new BusySpinner(root, clock);
    content.spinner->setColor(SearchPanelPalette::secondaryText());
    content.spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    area->addWidget(content.spinner, 0, 0, Qt::AlignCenter);
    rootLayout->addLayout(area, 1);
    return content;
}
