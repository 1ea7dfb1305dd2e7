#pragma once

#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "UI/VoicePanel/StyledText.h"

#include <QColor>
#include <QFont>

class QTextEdit;

// The live transcript as the recording panel shows it: its styled text, and how that goes into
// the panel's text view. The view holds only the newest part of a long transcript (the pop-out
// has all of it) and cuts a word too long for a few lines, so that an update costs the same at
// any length of the memo and a word of any length lays out in bounded time. Main thread.
class PanelTranscript {
public:
    // The view holds from about shownCharacters to twice as many; past that it starts again
    // shownCharacters from the end, after a leading "… ".
    static constexpr qsizetype shownCharacters = 1200;
    // A longer word shows as its first longestShownWord characters and "…".
    static constexpr qsizetype longestShownWord = 160;

    static QFont bodyFont();
    static QFont labelFont();
    static QColor finalColor();
    static QColor partialColor();
    static QColor micLabelColor();
    static QColor systemLabelColor();

    // The whole transcript as styled text.
    static StyledText render(const LiveTranscript& live);

    // What a transcript view shows: the length last applied (0: nothing since the last clear),
    // the styled text as applied, and where the shown part of the transcript begins (a line and
    // a character offset into its text; a line of -1 counts characters of the whole text).
    struct ViewState {
        qsizetype lastRenderedLength = 0;
        StyledText shown;
        qsizetype firstLine = 0;
        qsizetype firstOffset = 0;
    };
    // The newest part of the transcript, as the view is to hold it; moves the state's start.
    static StyledText newestPart(const LiveTranscript& live, ViewState& state);
    // Whether the text begins with what a view's document holds (its raw text, prefixLength
    // being its length), unit by unit; a line break matches the document's paragraph separator.
    // A prefixLength of 0 matches any text; a negative one or one other than the length, none.
    static bool attributedStringHasPrefix(const StyledText& text, qsizetype prefixLength, const QString& storage);
    // Puts styled text into a view, appending the tail when the shown characters are a prefix of
    // it, else replacing the text (from where it first differs in characters or style). Answers
    // whether the view changed.
    static bool apply(const StyledText& text, QTextEdit& view, ViewState& state);

    // Every word longer than longestShownWord cut to that length, followed by "…".
    static StyledText cuttingLongWords(const StyledText& text);
    static QString cuttingLongWords(const QString& text);
};
