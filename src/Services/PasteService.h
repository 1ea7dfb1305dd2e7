#pragma once

#include "Foundation/Clock.h"
#include "Platform/KeyInjector.h"
#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"
#include "Storage/ClipRecord.h"
#include "Utilities/Settings.h"

#include <optional>

class AppDetector;
class MediaFileManager;

// Puts a stored record into the window the user worked in: writes it to the clipboard in the
// flavours of its content type and paste mode (rich adds an HTML form: a text record's notes
// rendered from Markdown, other text escaped with its line breaks kept), activates the target window and sends the paste
// keystroke once the window manager made it the active window (checked from 0.15 s after the
// activation, for at most 3 s: a window manager may give the keyboard back only once it has faded
// out a panel of ours) and the keys held down then are let go. When there is no target window,
// or it never becomes active, no keystroke is sent: the text stays on the clipboard and a
// notification says so. Keeps no state between calls.
class PasteService {
public:
    static constexpr double pasteDelaySeconds = 0.15;
    static constexpr double activationTimeoutSeconds = 3.0;
    static constexpr double activationPollSeconds = 0.05;
    // How long the keystroke waits for the keys held down (the shortcut's own) to be let go.
    static constexpr int keyReleaseTimeoutMs = 10000;
    static constexpr const char* notPastedTitle = "Not pasted";
    static constexpr const char* notPastedMessage = "The text is on the clipboard \u2014 press Ctrl+V to paste.";

    // tracker: whose captured window a paste by identifier goes to; null means AppDetector::shared().
    PasteService(Pasteboard& pasteboard, MediaFileManager& mediaFileManager, Clock& clock = Clock::shared(),
        AppDetector* tracker = nullptr);

    // Writes the record; only when that succeeded activates the target and pastes. The target is
    // the window the tracker captured when it belongs to targetBundleID (nothing is pasted once
    // that window is closed), else the newest window of that identifier; without an identifier,
    // or with none running, nothing is pasted.
    void paste(const ClipRecord& record, const std::optional<QString>& targetBundleID, PasteMode mode);
    // The same into that window (or, with no window given, the newest of its identifier).
    void paste(const ClipRecord& record, const RunningApplication& target, PasteMode mode);
    // True when the write that decides the result succeeded; false (clipboard untouched) when there
    // was nothing to write.
    bool writeToClipboard(const ClipRecord& record, PasteMode mode);

    // The paste keystroke for a window of that WM_CLASS, sent to the focused window after
    // releasing held modifiers (X delivers synthetic keys to the focused window); where none can
    // be sent, a notification says the text is on the clipboard.
    static void postCmdV(const QString& wmClass);
    // Ctrl+V; Ctrl+Shift+V for terminal emulators; Shift+Insert for XTerm, which pastes the
    // primary selection.
    static KeyInjector::Keystroke pasteKeystroke(const QString& wmClass);
    // Whether a WM_CLASS names a terminal emulator.
    static bool isTerminal(const QString& wmClass);
    // Whether that program pastes the primary selection rather than the clipboard.
    static bool pastesPrimarySelection(const QString& wmClass);

private:
    void activateAndPaste(const std::optional<RunningApplication>& target);
    // Sends the keystroke at the first of checksLeft checks, delay apart, that finds the target
    // active; notifies when none does.
    static void pasteWhenActive(Clock& clock, const RunningApplication& target, double delay, int checksLeft);
    static void notifyNotPasted();
    std::optional<QByteArray> loadMedia(const ClipRecord& record) const;

    Pasteboard& m_pasteboard;
    MediaFileManager& m_media;
    Clock& m_clock;
    AppDetector* m_tracker;
};
