#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Flavours a record can be written in.
enum class PasteboardType { string, rtf, png, tiff, pdf, html, fileNames };

// Write side of the clipboard. Writes accumulate until the next clearContents().
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Empties the clipboard (the system's once the event loop turns, unless a write replaced it
    // before); returns a change count that callers may ignore.
    virtual int clearContents() = 0;
    virtual bool setString(const QString& text, PasteboardType type) = 0;
    virtual bool setData(const std::optional<QByteArray>& data, PasteboardType type) = 0;
    // A list of texts (file paths for fileNames).
    virtual bool setPropertyList(const QStringList& list, PasteboardType type) = 0;
    // Offers the plain text written since the last clear as the primary selection too, for
    // programs that paste only that (XTerm on Shift+Insert). False when there is no such text.
    virtual bool copyTextToSelection() = 0;

    // MIME type a flavour is offered under.
    static QString mimeType(PasteboardType type);

    static Pasteboard& general();
    static void setGeneral(Pasteboard* pasteboard); // nullptr restores the system clipboard
};
