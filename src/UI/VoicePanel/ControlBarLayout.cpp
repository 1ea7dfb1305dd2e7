/*
 * Lays out the voice panel's control bar on each place() call: pills are right-aligned from the
 * bar's right margin, the microphone icon and menu sit at fixed left offsets, and the mode switch
 * follows the menu. place() first restores titles it cut earlier and the pills' own minimum
 * widths, then drops shortcut hints in a fixed order until the menu has at least minimumMenuRoom,
 * and only then cuts titles. fittingWidth() runs the same arithmetic the other way, giving the bar
 * width at which both hints show and the menu holds its name.
 */
#include "UI/VoicePanel/ControlBarLayout.h"

#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/PillButton.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int edge = 8; // the bar's right margin, and the gaps menu-switch and switch-pills
constexpr int menuLeft = 28; // icon at 10, 14 wide, then a gap of 4
constexpr int pillGap = 6;
constexpr int menuCap = 100;
constexpr int minimumMenuRoom = 40;

} // namespace

ControlBarLayout::ControlBarLayout(QWidget* micIcon, MicrophoneMenu* menu, QWidget* modeSwitch, PillButton* stopPaste,
    PillButton* stop, PillButton* hide, TitleBuilder pillTitle)
    : m_micIcon(micIcon)
    , m_menu(menu)
    , m_modeSwitch(modeSwitch)
    , m_stopPaste(stopPaste)
    , m_stop(stop)
    , m_hide(hide)
    , m_pillTitle(pillTitle)
{
    // Records each pill's minimum width before any cut, so place() can restore it after
    // shortenWidestPill has set it to zero.
    for (PillButton* pill : { stopPaste, stop, hide }) {
        pill->setBackdrop(PanelColors::controlBar()); // their hints read on the fill as it shows there
        m_leastWidths.append(pill->minimumWidth());
    }
}

bool ControlBarLayout::shortenWidestPill(int excess)
{
    PillButton* widest = nullptr;
    int widestWidth = 0;
    for (PillButton* pill : { m_stopPaste, m_stop, m_hide }) {
        const int width = pill->widthFor(pill->styledTitle());
        // Only shown pills whose title has more than one character are candidates; on equal widths
        // the earlier pill in the list wins.
        if (!pill->isHidden() && width > widestWidth && pill->styledTitle().length() > 1) {
            widest = pill;
            widestWidth = width;
        }
    }
    if (!widest)
        return false;
    // The title cut at its end, as the menu's name is, to the width that takes up the excess.
    const StyledText before = widest->styledTitle();
    StyledText title = before;
    TextRun& run = title.runs.first();
    const QString whole = run.text;
    // Lifts the minimum so a cut title can make the pill narrower than its original minimum;
    // place() restores it on the next call.
    widest->setMinimumWidth(0);
    // Drops characters from the end one at a time until the width reaches widestWidth minus
    // excess, so "Stop & Paste" becomes "Stop & Past…", then "Stop & Pas…" and so on, stopping at
    // one kept character even when still too wide.
    for (qsizetype kept = whole.size() - 1; kept >= 1; --kept) {
        run.text = whole.left(kept).trimmed() + QStringLiteral("\u2026");
        if (widest->widthFor(title) <= widestWidth - excess || kept == 1)
            break;
    }
    // Only the first run is kept, so any hint run after it is dropped from the cut title.
    title.runs = { run };
    widest->setStyledTitle(title);
    // The whole title is stored only on the first cut, so repeated cuts still restore the
    // original.
    if (!m_cut.contains(widest))
        m_cut.insert(widest, { before, title });
    else
        m_cut[widest].second = title;
    if (widest->toolTip().isEmpty())
        widest->setToolTip(whole.trimmed());
    // Reports progress only when the pill got narrower, which ends place()'s loop once cutting
    // stops helping.
    return widest->widthFor(title) < widestWidth;
}

int ControlBarLayout::pillStackWidth() const
{
    int width = 0;
    for (PillButton* pill : { m_stopPaste, m_stop, m_hide })
        if (!pill->isHidden())
            width += (width ? pillGap : 0) + pill->widthFor(pill->styledTitle());
    return width;
}

int ControlBarLayout::menuWidth() const { return m_menu->widthWithin(menuCap); }

int ControlBarLayout::menuRoom(int barWidth, int stackWidth) const
{
    // The room left for the menu after the margins, the pill stack and the switch: at bar 400,
    // stack 200 and switch 60 it is 400-8-200-8-60-8-28 = 88.
    return barWidth - edge - stackWidth - edge - m_modeSwitch->width() - edge - menuLeft;
}

void ControlBarLayout::place(int barWidth, const HintedPill& voicePill, const HintedPill& stopPastePill)
{
    const auto showHints = [&](bool voiceHint, bool stopPasteHint) {
        for (const auto& [h, shown] : { std::pair(&voicePill, voiceHint), std::pair(&stopPastePill, stopPasteHint) }) {
            // A hint counts as moved only when it exists, is non-empty and is left out of the
            // title; it then goes into the tool tip, alone or in parentheses after the existing
            // one.
            const bool moved = !shown && h->hint && !h->hint->isEmpty();
            h->pill->setStyledTitle(m_pillTitle(h->title, shown ? h->hint : std::nullopt));
            h->pill->setToolTip(!moved ? h->toolTip
                    : h->toolTip.isEmpty() ? *h->hint
                                           : h->toolTip + QStringLiteral(" (") + *h->hint + QStringLiteral(")"));
        }
    };
    // Both hints, else Stop & Paste's alone, else the voice pill's alone, else none.
    const std::pair<bool, bool> choices[] = { { true, true }, { false, true }, { true, false }, { false, false } };
    // Titles cut at a narrower bar come back whole (those the per-mode step has not replaced since).
    for (auto it = m_cut.cbegin(); it != m_cut.cend(); ++it)
        if (it.key()->styledTitle() == it.value().second)
            it.key()->setStyledTitle(it.value().first);
    m_cut.clear();
    // The index order matches m_leastWidths: Stop & Paste, Stop, Hide.
    for (int i = 0; i < 3; ++i)
        (i == 0 ? m_stopPaste : i == 1 ? m_stop : m_hide)->setMinimumWidth(m_leastWidths.value(i));
    // Tries each hint choice in turn; when none leaves enough room, the last one, with no hints,
    // stays applied.
    for (const auto& [voiceHint, stopPasteHint] : choices) {
        showHints(voiceHint, stopPasteHint);
        if (menuRoom(barWidth, pillStackWidth()) >= minimumMenuRoom)
            break;
    }
    // Where even that leaves no room beside the switch (large fonts), the pills' titles are
    // shortened, the widest first, until nothing lies over anything else.
    for (int excess = minimumMenuRoom - menuRoom(barWidth, pillStackWidth()); excess > 0 && shortenWidestPill(excess);)
        excess = minimumMenuRoom - menuRoom(barWidth, pillStackWidth());

    const int stackWidth = pillStackWidth();
    // Pills start where the stack ends at the right margin and run left to right with pillGap
    // between them, skipping hidden ones.
    int x = barWidth - edge - stackWidth;
    for (PillButton* pill : { m_stopPaste, m_stop, m_hide }) {
        if (pill->isHidden())
            continue;
        const int width = pill->widthFor(pill->styledTitle());
        // Pills are 24 high at y 4, which centres them in the 32-high bar.
        pill->setGeometry(x, 4, width, 24);
        x += width + pillGap;
    }
    m_micIcon->setGeometry(10, 9, 14, 14);
    // The menu gets at most menuCap, and zero rather than a negative width when the pills
    // overflow; within that it takes only what its name needs.
    const int most = std::clamp(menuRoom(barWidth, stackWidth), 0, menuCap);
    const int menu = std::min(most, m_menu->widthWithin(most));
    const int menuHeight = m_menu->sizeHint().height();
    // Centred vertically in the 32-pixel bar, as is the mode switch placed one edge gap to its
    // right.
    m_menu->setGeometry(menuLeft, (32 - menuHeight) / 2, menu, menuHeight);
    m_modeSwitch->move(menuLeft + menu + edge, (32 - m_modeSwitch->height()) / 2);
}

int ControlBarLayout::fittingWidth(const HintedPill& voicePill, const HintedPill& stopPastePill) const
{
    int stack = 0;
    for (PillButton* pill : { m_stopPaste, m_stop, m_hide }) {
        if (pill->isHidden())
            continue;
        const HintedPill* hinted = pill == voicePill.pill ? &voicePill : pill == stopPastePill.pill ? &stopPastePill : nullptr;
        // Measures the two hinted pills with their hints present, whatever titles they show now;
        // other pills count at their current titles.
        stack += (stack ? pillGap : 0) + pill->widthFor(hinted ? m_pillTitle(hinted->title, hinted->hint) : pill->styledTitle());
    }
    // Solves menuRoom for the bar width at which the room equals the larger of the menu's need and
    // minimumMenuRoom.
    return menuLeft + std::max(minimumMenuRoom, menuWidth()) + edge + m_modeSwitch->width() + edge + stack + edge;
}
