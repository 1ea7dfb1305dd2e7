#pragma once

class BusySpinner;
class Clock;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class TranscriptCardDelegate;
class TranscriptCardListView;
class TranscriptCardModel;

// The widgets of the history panel, laid out inside its window: the search row (the field in its
// chrome with the microphone and clear buttons, then the close button), a separator, and the row
// of cards with the spinner and the empty-state text over its centre. The controller wires them.
struct SearchPanelContentView {
    QLineEdit* searchField = nullptr;
    QPushButton* micButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* closeButton = nullptr;
    TranscriptCardListView* collectionView = nullptr;
    QLabel* emptyStateLabel = nullptr;
    BusySpinner* spinner = nullptr;

    // Lays the widgets out in root; the row shows model's cards drawn by delegate.
    static SearchPanelContentView build(QWidget* root, TranscriptCardModel* model, TranscriptCardDelegate* delegate,
        Clock& clock);
};
