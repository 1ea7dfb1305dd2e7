#pragma once

#include <QString>

#include <exception>

class PasteService;

// A dictated note the history could not keep: the user is told why, and its text goes on the
// clipboard so that it is not lost.
class NoteStoreFailure {
public:
    NoteStoreFailure() = delete;

    // Why the store refused, in plain words ("the disk is full" for a full disk or a file-size limit).
    static QString reason(const std::exception& error);
    static QString message(const QString& reason);
    // Writes text to the clipboard (when there is a paste service) and posts the notification.
    static void tell(const QString& text, const QString& reason, PasteService* clipboard);

    static constexpr const char* title = "Note not saved";
};
