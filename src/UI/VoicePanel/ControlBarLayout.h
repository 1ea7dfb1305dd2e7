#pragma once

#include "UI/VoicePanel/StyledText.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class MicrophoneMenu;
class PillButton;
class QWidget;

// The recording panel's control bar: microphone icon, menu (as wide as its current name) and mode
// switch at the left, the bottom pills right-aligned and closing up around hidden ones. Where the
// bar cannot hold the pills' shortcut hints beside the switch and a usable menu, a pill carries its
// shortcut in its tool tip instead, the voice shortcut's pill first (Stop & Paste's is the one
// learnt from its pill); where even the bare titles do not fit (large fonts), they are cut at their
// ends, the widest first.
class ControlBarLayout {
public:
    using TitleBuilder = StyledText (*)(const QString& title, const std::optional<QString>& hint);

    // A pill whose title may carry a shortcut hint.
    struct HintedPill {
        PillButton* pill;
        QString title;
        std::optional<QString> hint;
        QString toolTip; // without the shortcut
    };

    ControlBarLayout(QWidget* micIcon, MicrophoneMenu* menu, QWidget* modeSwitch, PillButton* stopPaste,
        PillButton* stop, PillButton* hide, TitleBuilder pillTitle);

    // Sets the two pills' titles and tool tips for a bar this wide and places every control in it.
    void place(int barWidth, const HintedPill& voicePill, const HintedPill& stopPastePill);

    // The narrowest bar that holds the shown pills with their shortcut hints, the mode switch and
    // the menu showing its current name whole (the menu never wider than 100).
    int fittingWidth(const HintedPill& voicePill, const HintedPill& stopPastePill) const;

private:
    int pillStackWidth() const;
    int menuRoom(int barWidth, int stackWidth) const;
    int menuWidth() const; // its current name whole, within the cap
    // Cuts the widest shown pill's title by about excess; false when no title can be cut.
    bool shortenWidestPill(int excess);

    QWidget* m_micIcon;
    MicrophoneMenu* m_menu;
    QWidget* m_modeSwitch;
    PillButton* m_stopPaste;
    PillButton* m_stop;
    PillButton* m_hide;
    TitleBuilder m_pillTitle;
    QList<int> m_leastWidths; // the pills' own minimum widths, Stop & Paste, Stop, Hide
    QHash<PillButton*, std::pair<StyledText, StyledText>> m_cut; // whole title and the cut one shown
};
