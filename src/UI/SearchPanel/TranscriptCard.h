#pragma once

#include "Storage/ClipRecord.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QString>

class QPainter;
class QRect;

// Colours of the history panel, each a grey level with an alpha.
namespace SearchPanelPalette {
QColor panelBackground();
QColor panelBorder();
QColor chromeBackground();
QColor chromeBorder();
QColor iconBubbleBackground();
QColor secondaryText();
QColor tertiaryText();
} // namespace SearchPanelPalette

// The panel's sizes are given in device-independent pixels; a font of 12 is 12 pixels high at 96 dpi.
namespace SearchPanelFonts {
inline constexpr double pointsPerPixel = 72.0 / 96.0;
QFont system(double pixels, bool semibold = false);
} // namespace SearchPanelFonts

// Colours shared by the transcript and processing cards.
namespace TranscriptCardPalette {
QColor background();
QColor backgroundSelected();
QColor border();
QColor secondaryText();
QColor tertiaryText();
} // namespace TranscriptCardPalette

// A card's border and fill, as its selection sets them.
struct CardLook {
    qreal borderWidth;
    QColor border;
    QColor background;
    static CardLook unselected(const QColor& border) { return { 1, border, TranscriptCardPalette::background() }; }
    static CardLook selected(const QColor& border) { return { 2, border, TranscriptCardPalette::backgroundSelected() }; }
};

// One transcript card: what it shows for a record, and how it is painted.
class TranscriptCardView {
public:
    static constexpr int width = 180;
    static constexpr int height = 230;
    static constexpr int previewLimit = 600;

    // Everything a card shows apart from its date, which depends on the moment it is painted.
    struct Content {
        QString badge;
        QColor badgeColor;
        QString symbol;
        QString symbolDescription;
        QColor symbolTint;
        QString footer;
        QString toolTip;
        QString text;
        double createdAt = 0;
        bool pinned = false;
    };
    static Content content(const ClipRecord& record);

    // The plain-text form of a meeting-notes record.
    static QString strippedMarkdown(const QString& text);
    // At most 600 user-perceived characters, else the first 600 followed by "...".
    static QString previewText(const QString& text);
    // "1,234 characters" in the current locale.
    static QString formatCharCount(qint64 count);
    // "h:mm a" today, "E h:mm a" after the moment six days before now, else "MMM d".
    static QString formatDate(double createdAt, const QDateTime& now);
    // User-perceived characters of the text; the stored byte size when the record has no text.
    static qint64 characterCount(const ClipRecord& record);
    static qint64 graphemeCount(const QString& text);
    static bool isMeetingNotes(const QString& text);

    // Shows one record; nothing of the record shown before stays.
    void configure(const ClipRecord& record) { m_content = content(record); }
    // The selection look: border and fill.
    void updateSelection(bool selected);
    const Content& shownContent() const { return m_content; }

    void paint(QPainter* painter, const QRect& rect, const QString& date) const;

private:
    Content m_content;
    CardLook m_look = CardLook::unselected(TranscriptCardPalette::border());
};

// The card that stands first while a finished recording is still being transcribed.
class ProcessingCardView {
public:
    static QColor accent();
    static QColor fadedAccent(); // the unselected border
    void updateSelection(bool selected);
    // phase: seconds since the card appeared, driving the spinner and the pulse of the wave icon.
    void paint(QPainter* painter, const QRect& rect, double phase) const;
    // Opacity of the wave icon: 0.35 to 1.0 and back every 1.8 s, eased in and out.
    static double pulseOpacity(double phase);

private:
    CardLook m_look = CardLook::unselected(fadedAccent());
};

// The item the row holds for a record: its card, configured with the record, mirroring the row's
// selection.
class TranscriptCardItem {
public:
    static constexpr const char* identifier = "TranscriptCardItem";

    void configure(const ClipRecord& record) { m_view.configure(record); }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected)
    {
        m_selected = selected;
        m_view.updateSelection(selected);
    }
    const TranscriptCardView& view() const { return m_view; }

private:
    TranscriptCardView m_view;
    bool m_selected = false;
};

// The item of the processing card, first in the row while a recording is transcribed.
class ProcessingCardItem {
public:
    static constexpr const char* identifier = "ProcessingCardItem";

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected)
    {
        m_selected = selected;
        m_view.updateSelection(selected);
    }
    const ProcessingCardView& view() const { return m_view; }

private:
    ProcessingCardView m_view;
    bool m_selected = false;
};
