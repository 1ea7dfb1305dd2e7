#include "UI/VoicePanel/ControlBarLayout.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/PillButton.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

StyledText title(const QString& text, const std::optional<QString>& hint)
{
    StyledText t;
    t.append(text, panelFont(10, QFont::DemiBold), Qt::white);
    if (hint && !hint->isEmpty())
        t.append(QStringLiteral("  ") + *hint, panelFont(9, QFont::Medium), PanelColors::white(0.55));
    return t;
}

} // namespace

// However narrow the bar is for its fonts (a doubled font resolution draws the same bar with text
// twice as wide), no control lies over another: hints go to the tool tips, the menu's name is
// shortened, then the pills' titles are.
TEST(ControlBarLayout, NoControlLiesOverAnotherAtAnyWidth)
{
    QWidget bar;
    auto* icon = new QWidget(&bar);
    auto* menu = new MicrophoneMenu(&bar);
    menu->addItem(QStringLiteral("Built-in Audio Analog Stereo"));
    auto* modeSwitch = new QWidget(&bar);
    modeSwitch->resize(150, 20); // the switch, which keeps its size
    auto* stopPaste = new PillButton(&bar);
    auto* stop = new PillButton(&bar);
    auto* hide = new PillButton(&bar);
    stopPaste->setMinimumWidth(108);
    stop->setMinimumWidth(76);
    hide->setMinimumWidth(60);
    hide->setStyledTitle(title(QStringLiteral("Hide"), std::nullopt));
    ControlBarLayout layout(icon, menu, modeSwitch, stopPaste, stop, hide, &title);
    const ControlBarLayout::HintedPill voice { stop, QStringLiteral("Stop"), QStringLiteral("Alt+Space"), {} };
    const ControlBarLayout::HintedPill paste { stopPaste, QStringLiteral("Stop & Paste"), QStringLiteral("Alt+Shift+Space"),
        QStringLiteral("Stop and paste") };

    for (const int width : { 700, 520, 440, 400, 360 }) {
        SCOPED_TRACE(width);
        bar.resize(width, 32);
        layout.place(width, voice, paste);
        const QList<QWidget*> shown { icon, menu, modeSwitch, stopPaste, stop, hide };
        for (int i = 0; i < shown.size(); ++i) {
            EXPECT_GE(shown[i]->geometry().left(), 0) << i;
            EXPECT_LE(shown[i]->geometry().right(), width - 1) << i;
            for (int j = i + 1; j < shown.size(); ++j)
                EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                    << shown[i]->geometry().x() << "+" << shown[i]->geometry().width() << " over "
                    << shown[j]->geometry().x() << "+" << shown[j]->geometry().width();
        }
        // A pill cut short says its whole title in its tool tip; at a wide bar the titles are whole.
        if (width == 700)
            EXPECT_EQ(hide->styledTitle().string(), QStringLiteral("Hide"));
        if (stopPaste->styledTitle().string().endsWith(QStringLiteral("\u2026")))
            EXPECT_TRUE(stopPaste->toolTip().contains(QStringLiteral("Stop and paste")));
    }
    layout.place(700, voice, paste);
    EXPECT_EQ(hide->styledTitle().string(), QStringLiteral("Hide")) << "a cut title stays cut at a wide bar";
    EXPECT_EQ(stopPaste->styledTitle().string(), QStringLiteral("Stop & Paste  Alt+Shift+Space"));
}
