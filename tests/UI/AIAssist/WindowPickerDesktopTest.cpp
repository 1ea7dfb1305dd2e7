#include "../ScreenCheck.h"
#include "DesktopProbe.h"
#include "TestWait.h"

#include "Services/WindowScreenshotService.h"
#include "UI/AIAssist/WindowPickerPopover.h"
#include "UI/SymbolCatalog.h"

#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A card's icon as the picker draws it, and how many of its pixels differ from the card behind it.
struct DrawnIcon {
    explicit DrawnIcon(WindowPickerCell* cell)
    {
        const QImage card = cell->grab().toImage();
        const QRect icon(cell->appIconView()->geometry());
        const QColor behind = card.pixelColor(icon.right() + 2, icon.bottom() + 3);
        image = card.copy(QRect(icon.topLeft() * card.devicePixelRatio(), icon.size() * card.devicePixelRatio()));
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                drawn += std::abs(c.red() - behind.red()) + std::abs(c.green() - behind.green()) + std::abs(c.blue() - behind.blue()) > 60;
            }
    }
    QImage image;
    int drawn = 0;
};

} // namespace

// Two windows of other programs: one with its own icon (_NET_WM_ICON) and an xterm, whose icon is
// named only by its class (through its desktop entry and the icon theme). The picker opens no
// larger than their cards, each showing its icon: the window's, and the class's, not the generic
// window of a card for a window without any.
TEST(WindowPickerDesktop, EveryCardShowsAnIconAndThePickerHugsItsCards)
{
    QProcess withIcon;
    const quint32 iconWindow = DesktopProbe::startWindowHelper(
        withIcon, QStringLiteral(BRINVO_SOLID_WINDOW), { "300", "200", "Window with an icon", "#e0a020", "1", "icon" });
    ASSERT_NE(iconWindow, 0u);
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), { QStringLiteral("-geometry"), QStringLiteral("60x16+400+100"), QStringLiteral("-T"),
        QStringLiteral("Picker xterm"), QStringLiteral("-e"), QStringLiteral("sleep 600") });
    ASSERT_TRUE(xterm.waitForStarted(10000));
    // The picker is a popup, which closes when the window manager hands the focus to another window:
    // it opens once the xterm is mapped and the anchor, mapped after it, holds the focus.
    ASSERT_TRUE(TestWait::until([] { return !DesktopProbe::visibleWindows(QStringLiteral("xterm")).isEmpty(); }, 20000))
        << "the xterm did not map";

    WindowPickerPopover picker(std::make_shared<WindowScreenshotService>());
    QWidget anchor;
    anchor.setGeometry(600, 800, 80, 24);
    anchor.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&anchor, 20000)) << "the anchor window never got the focus";
    const auto indexOf = [&](auto matches) {
        for (int i = 0; i < picker.windows().size(); ++i)
            if (matches(picker.windows()[i]))
                return i;
        return -1;
    };
    const auto isXterm = [&](const CapturableWindow& w) { return w.pid == qint32(xterm.processId()); };
    const auto isIconWindow = [&](const CapturableWindow& w) { return w.id == iconWindow; };
    // The xterm maps in its own time: open the picker again until both are listed.
    ASSERT_TRUE(TestWait::until([&] {
        if (picker.isVisible() && indexOf(isXterm) >= 0 && indexOf(isIconWindow) >= 0)
            return true;
        picker.close();
        picker.show(&anchor);
        TestWait::until([&] { return !picker.windows().isEmpty(); }, 2000);
        return indexOf(isXterm) >= 0 && indexOf(isIconWindow) >= 0;
    }, 20000)) << "the windows were not listed";
    const int withIconAt = indexOf(isIconWindow);
    const int xtermAt = indexOf(isXterm);
    ASSERT_GE(withIconAt, 0);
    ASSERT_TRUE(TestWait::until([&] { return picker.cell(xtermAt) && picker.cell(xtermAt)->isVisible(); }));
    // What a card shows for a window that names no icon at all (the window manager here gives each
    // window it manages one of its own).
    WindowPickerCell genericCell;
    genericCell.configure(CapturableWindow {}, QImage(), false);

    const DrawnIcon own(picker.cell(withIconAt)), theme(picker.cell(xtermAt));
    EXPECT_GT(own.drawn, 20) << "the window's own icon is not drawn";
    EXPECT_GT(theme.drawn, 20) << "the xterm's icon is not drawn";
    // The window's own icon in its colour; the xterm's is its class's, not the generic one.
    const QColor middle = own.image.pixelColor(own.image.width() / 2, own.image.height() / 2);
    EXPECT_LT(std::abs(middle.red() - 0xe0) + std::abs(middle.green() - 0xa0) + std::abs(middle.blue() - 0x20), 40)
        << middle.name().toStdString();
    EXPECT_NE(picker.cell(xtermAt)->appIconView()->pixmap().toImage(), genericCell.appIconView()->pixmap().toImage())
        << "the xterm shows the generic icon";

    // The grid of a picker that has room for it shows no scroll bar.
    if (picker.windows().size() <= 2 * WindowPickerPopover::columns)
        EXPECT_FALSE(picker.scrollView()->verticalScrollBar()->isVisible());
    TestWait::until([&] { return picker.thumbnailCount() == picker.windows().size(); }, 10000);
    ScreenCheck::save(picker.grab().toImage(), QStringLiteral("window-picker"));

    ASSERT_TRUE(picker.isVisible()) << "the picker closed while it was checked";
    // The picker holds its cards in one row, with only their margins below them: no large box.
    QRect cards;
    for (int i = 0; i < picker.windows().size(); ++i)
        cards |= QRect(picker.cell(i)->mapTo(&picker, QPoint(0, 0)), picker.cell(i)->size());
    if (picker.windows().size() <= WindowPickerPopover::columns) {
        EXPECT_EQ(picker.height() - 1 - cards.bottom(), 16);
        EXPECT_LT(picker.width(), WindowPickerPopover::widthPoints);
        EXPECT_LT(picker.height(), WindowPickerPopover::heightPoints / 2);
    }
    // Where the X server has it: its own size, above the anchor.
    const QRect shown = DesktopProbe::frame(quint32(picker.winId()));
    EXPECT_EQ(shown.size(), picker.size() * picker.devicePixelRatio());
    EXPECT_LT(shown.bottom(), anchor.geometry().top());

    picker.close();
    for (QProcess* p : { &withIcon, &xterm }) {
        p->kill();
        p->waitForFinished(5000);
    }
}
