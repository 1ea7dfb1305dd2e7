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

    static void paint(QPainter* painter, const QRect& rect, const Content& content, const QString& date,
        bool selected);
};

// The card that stands first while a finished recording is still being transcribed.
class ProcessingCardView {
public:
    static QColor accent();
    // phase: seconds since the card appeared, driving the spinner and the pulse of the wave icon.
    static void paint(QPainter* painter, const QRect& rect, bool selected, double phase);
    // Opacity of the wave icon: 0.35 to 1.0 and back every 1.8 s, eased in and out.
    static double pulseOpacity(double phase);
};
