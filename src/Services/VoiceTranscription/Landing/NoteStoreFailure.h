#pragma once

#include <QString>

#include <exception>

class PasteService;

// A dictated note the history could not keep: why, in plain words, and its text left on the
// clipboard so that it is not lost.
class NoteStoreFailure {
public:
    NoteStoreFailure() = delete;

    // Why the store refused, in plain words ("the disk is full" for a full disk or a file-size limit).
    static QString reason(const std::exception& error);
    // "The note could not be saved to the history: <reason>. Its text is on the clipboard."
    static QString message(const QString& reason);
    // Writes text to the clipboard, when there is a paste service.
    static void leaveOnClipboard(const QString& text, PasteService* clipboard);

    static constexpr const char* title = "Note not saved";
};
