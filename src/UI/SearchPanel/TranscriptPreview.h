#pragma once

#include "Storage/ClipRecord.h"

#include <QFrame>

class QLabel;
class QPushButton;
class QTextBrowser;

// The preview of one stored record: a popup over its card with a title, a meta line, the text and
// Paste and Copy buttons, drawn as a dark rounded popover with a light edge. The controller fills
// the text and acts on the buttons.
class TranscriptPreview final : public QFrame {
    Q_OBJECT
public:
    static constexpr int previewWidth = 520;
    static constexpr int previewHeight = 380;
    // The least height it takes where the room above the search field is less than its own.
    static constexpr int minimumHeight = 200;
    // The least width it takes beside its card, where the room above is less than minimumHeight.
    static constexpr int minimumWidth = 320;

    explicit TranscriptPreview(const ClipRecord& record, QWidget* parent = nullptr);

    const ClipRecord& record() const { return m_record; }
    bool isMeetingNotes() const;
    QTextBrowser* textView() const { return m_text; }
    QPushButton* pasteButton() const { return m_paste; }
    QPushButton* copyButton() const { return m_copy; }
    QString title() const;
    QString metaLine() const;

    // "#<id>  •  <date>  •  <n> characters": id 0 without one, the locale's short date and time,
    // user-perceived characters.
    static QString metaLine(const ClipRecord& record);
    static QString formatCharacterCount(qint64 count);
    // Opens an activated link only when it is http or https (the text comes from the service).
    static bool openLinkIfWeb(const QUrl& url);

    // Where the popup goes over a card (anchor) below the search field (keepClear), in screen
    // coordinates: above both, never over either, centred over the card and kept on the screen;
    // lower than its own height where the room above is less, down to minimumHeight. With less
    // room above than that, it goes beside the card below the field, on the side with more room.
    static QRect placement(const QRect& anchor, const QRect& keepClear, const QRect& screen);
    // Shows the popup at its placement on the anchor's screen.
    void showOver(const QRect& anchor, const QRect& keepClear);

Q_SIGNALS:
    // Return or Enter: paste the record; with Shift, in the mode not chosen.
    void pasteRequested(bool oppositeMode);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    const bool m_translucent;
    ClipRecord m_record;
    QLabel* m_title = nullptr;
    QLabel* m_meta = nullptr;
    QTextBrowser* m_text = nullptr;
    QPushButton* m_paste = nullptr;
    QPushButton* m_copy = nullptr;
};
