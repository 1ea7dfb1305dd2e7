#pragma once

#include "Foundation/Clock.h"
#include "Platform/Pasteboard.h"
#include "Storage/ClipRecord.h"
#include "Utilities/Settings.h"

#include <optional>

class MediaFileManager;

// Puts a stored record into the application the user worked in: writes it to the clipboard in the
// flavours of its content type and paste mode, activates the target and, 0.15 s later, sends the
// paste keystroke. Keeps no state between calls.
class PasteService {
public:
    static constexpr double pasteDelaySeconds = 0.15;

    PasteService(Pasteboard& pasteboard, MediaFileManager& mediaFileManager, Clock& clock = Clock::shared());

    // Writes the record; only when that succeeded activates the target and pastes.
    void paste(const ClipRecord& record, const std::optional<QString>& targetBundleID, PasteMode mode);
    // True when the write that decides the result succeeded; false (clipboard untouched) when there
    // was nothing to write.
    bool writeToClipboard(const ClipRecord& record, PasteMode mode);

    // Ctrl+V to the focused window (Ctrl+Shift+V for terminal emulators), after releasing held
    // modifiers. X delivers synthetic keys to the focused window, which activation made the target.
    static void postCmdV(std::optional<qint32> targetPid);
    // Whether a WM_CLASS names a terminal emulator, which pastes on Ctrl+Shift+V.
    static bool isTerminal(const QString& wmClass);

private:
    void activateAndPaste(const std::optional<QString>& bundleID);
    std::optional<QByteArray> loadMedia(const ClipRecord& record) const;

    Pasteboard& m_pasteboard;
    MediaFileManager& m_media;
    Clock& m_clock;
};
