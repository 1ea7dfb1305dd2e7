/*
 * Tests of the window picker popover and the AI assist handoff, run against a FakeDesktop that
 * answers the window listing and the captures. The pickers and handoffs get their service from
 * serviceFor(desktop), and test windows from capturable. The listing and thumbnails arrive
 * asynchronously, so each check waits with TestWait::until rather than reading state right after a
 * call. Fake state that the capture side reads (failCaptures, beforeCapture) is changed under
 * desktop.mutex in most places. Late answers are provoked with semaphores, which hold a listing or
 * capture until the test releases it.
 */
#include <gtest/gtest.h>

#include "FakeDesktop.h"
#include "TestWait.h"
#include "Platform/WindowList.h"
#include "UI/AIAssist/AIAssistHandoff.h"
#include "UI/AIAssist/WindowPickerPopover.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QThreadPool>

#include <mutex>

TEST(WindowPickerPopover, ShowsPermissionLoadingAndEmptyTexts)
{
    FakeDesktop desktop;
    // Passing false yields a picker without permission: refresh shows the permission text at once,
    // lists nothing and keeps the grid hidden.
    WindowPickerPopover denied(serviceFor(desktop, false));
    denied.refresh();
    EXPECT_EQ(denied.statusLabel()->text(), WindowPickerPopover::noPermissionText());
    EXPECT_FALSE(denied.statusLabel()->isHidden());
    EXPECT_TRUE(denied.scrollView()->isHidden());
    EXPECT_TRUE(denied.windows().isEmpty());

    WindowPickerPopover picker(serviceFor(desktop));
    picker.refresh();
    // Checked right after refresh, before the listing answers; the fake desktop has no windows, so
    // the text that follows is the empty one.
    EXPECT_EQ(picker.statusLabel()->text(), "Loading windows…");
    EXPECT_TRUE(picker.scrollView()->isHidden());
    ASSERT_TRUE(TestWait::until([&] { return picker.statusLabel()->text() != "Loading windows…"; }));
    EXPECT_EQ(picker.statusLabel()->text(), "No capturable windows found.");
    EXPECT_TRUE(picker.scrollView()->isHidden());
}

TEST(WindowPickerPopover, LaysOutThreeColumnsChecksTheAttachedWindowByIdAndFallsBackToTheAppName)
{
    FakeDesktop desktop;
    desktop.setFrontToBack({ 1, 2, 3, 4, 5, 6, 7 });
    desktop.windows[0].title.clear(); // window 7, at the back
    WindowPickerPopover picker(serviceFor(desktop));
    // Only the id has to match: the loop below expects a checkmark on the card of window 3 and on
    // no other card.
    picker.currentSelection = capturable(3); // its title changed since it was picked
    picker.refresh();
    ASSERT_TRUE(TestWait::until([&] { return picker.windows().size() == 7; }));
    EXPECT_TRUE(picker.statusLabel()->isHidden());
    EXPECT_FALSE(picker.scrollView()->isHidden());

    for (int i = 0; i < 7; ++i) {
        int row, column, rs, cs;
        picker.grid()->getItemPosition(picker.grid()->indexOf(picker.cell(i)), &row, &column, &rs, &cs);
        // Cell i sits at row i / 3 and column i % 3, e.g. cell 4 at (1, 1) and cell 6 at (2, 0),
        // so seven cells make three rows.
        EXPECT_EQ(std::pair(row, column), std::pair(i / 3, i % 3)) << i;
        EXPECT_EQ(!picker.cell(i)->checkmark()->isHidden(), picker.windows()[i].id == 3) << i;
    }
    EXPECT_EQ(picker.grid()->rowCount(), 3);
    EXPECT_EQ(picker.cell(0)->titleField()->text(), "Window 1");
    EXPECT_EQ(picker.cell(0)->appField()->text(), "App1");
    // Window 7 has no title, so its card shows the app name as the title and leaves the app line
    // empty.
    EXPECT_EQ(picker.cell(6)->titleField()->text(), "App7");
    EXPECT_EQ(picker.cell(6)->appField()->text(), "");
    // Waiting for the last thumbnail makes sure every card has one before captures start failing.
    ASSERT_TRUE(TestWait::until([&] { return !picker.cell(6)->thumbnailView()->pixmap().isNull(); }));

    // The next opening shows the thumbnails it already has, also when new ones cannot be taken.
    {
        std::lock_guard lock(desktop.mutex);
        // The capture side reads failCaptures, so it is set under the fake desktop's mutex.
        desktop.failCaptures = true;
    }
    picker.refresh();
    ASSERT_TRUE(TestWait::until([&] { return picker.windows().size() == 7; }));
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(picker.cell(i)->thumbnailView()->pixmap().isNull()) << i;
}

// Visible pixels of a label's picture.
int opaquePixels(const QLabel* label)
{
    // Counts pixels with alpha above 128; the test below treats 20 or fewer as a missing icon.
    const QImage image = label->pixmap().toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            opaque += qAlpha(image.pixel(x, y)) > 128;
    return opaque;
}

// The picker is as large as its cards (up to three columns; rows past its largest height scroll),
// or as its status text, and every card shows an icon: a generic window where the program names none.
TEST(WindowPickerPopover, IsSizedToItsCardsOrStatusAndEveryCardHasAnIcon)
{
    FakeDesktop desktop;
    WindowPickerPopover picker(serviceFor(desktop));
    std::optional<QSemaphore> listing; // holds the listing: the status shows meanwhile
    // The provider blocks on the semaphore only while listing is engaged, so once it is reset the
    // later listings answer at once.
    desktop.provider = [&]() -> std::optional<QList<WindowList::Window>> {
        if (listing)
            listing->acquire();
        std::lock_guard lock(desktop.mutex);
        return desktop.windows;
    };
    QWidget anchor;
    anchor.setGeometry(300, 700, 80, 24);
    listing.emplace();
    picker.show(&anchor);
    EXPECT_EQ(picker.statusLabel()->text(), "Loading windows…");
    EXPECT_LT(picker.height(), WindowPickerPopover::heightPoints / 2) << "a large box around one line";
    EXPECT_LE(picker.width(), WindowPickerPopover::widthPoints);
    EXPECT_TRUE(picker.rect().contains(picker.detachButton()->geometry()));
    // Kept as the least width the picker may have once it shows cards.
    const int titleRow = picker.width(); // the title and "No screenshot", wider than the line below
    listing->release();
    ASSERT_TRUE(TestWait::until([&] { return picker.statusLabel()->text() == "No capturable windows found."; }));
    listing.reset();
    picker.close();

    // Counts cover a partly filled row, exactly one and two full rows (3 and 6), and more than two
    // rows (7 and 12).
    for (const int count : { 1, 2, 3, 4, 6, 7, 12 }) {
        QList<quint32> ids;
        for (int i = 1; i <= count; ++i)
            ids << quint32(i);
        desktop.setFrontToBack(ids);
        picker.show(&anchor);
        ASSERT_TRUE(TestWait::until([&] { return picker.windows().size() == count && picker.cell(count - 1)->isVisible(); }))
            << count;
        QScrollArea* scroll = picker.scrollView();
        QRect cards;
        for (int i = 0; i < count; ++i) {
            WindowPickerCell* cell = picker.cell(i);
            cards |= QRect(cell->mapTo(&picker, QPoint(0, 0)), cell->size());
            EXPECT_GT(opaquePixels(cell->appIconView()), 20) << count << ": card " << i << " has no icon";
        }
        // Past two rows the grid scrolls: with three columns, 7 and 12 windows scroll and 6 do
        // not.
        const bool scrolls = count > 2 * WindowPickerPopover::columns;
        EXPECT_LE(picker.width(), WindowPickerPopover::widthPoints) << count;
        EXPECT_LE(picker.height(), WindowPickerPopover::heightPoints) << count;
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, scrolls) << count;
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << count;
        // Beside and below the cards only their margins (and a scroll bar); the title row may be
        // wider than one card.
        const int bar = scrolls ? scroll->verticalScrollBar()->sizeHint().width() : 0;
        // The width is the cards' right edge plus a 16 margin plus the scroll bar, unless the
        // title row measured while loading is wider.
        EXPECT_EQ(picker.width(), std::max(cards.right() + 1 + 16 + bar, titleRow)) << count;
        if (scrolls)
            EXPECT_EQ(picker.height(), WindowPickerPopover::heightPoints) << count;
        else
            EXPECT_EQ(picker.height() - 1 - cards.bottom(), 16) << count;
        EXPECT_TRUE(picker.rect().contains(picker.detachButton()->geometry())) << count;
        picker.close();
    }
}

TEST(WindowPickerPopover, ReportsTheChosenWindowOrNoneAndCloses)
{
    FakeDesktop desktop;
    desktop.setFrontToBack({ 5, 6 });
    WindowPickerPopover picker(serviceFor(desktop));
    QWidget anchor;
    anchor.setGeometry(300, 700, 80, 24);
    QList<std::optional<CapturableWindow>> chosen;
    picker.onSelect = [&](const std::optional<CapturableWindow>& w) { chosen << w; };
    picker.show(&anchor);
    ASSERT_TRUE(TestWait::until([&] { return picker.windows().size() == 2; }));
    EXPECT_TRUE(picker.isVisible());
    // Cell 1 is window 6, the second front to back; a click reports it through onSelect and closes
    // the picker.
    Q_EMIT picker.cell(1)->clicked();
    ASSERT_EQ(chosen.size(), 1);
    ASSERT_TRUE(chosen[0]);
    EXPECT_EQ(chosen[0]->id, 6u);
    EXPECT_EQ(chosen[0]->title, "Window 6");
    EXPECT_FALSE(picker.isVisible());

    picker.show(&anchor);
    // Detaching reports an empty optional rather than a window, and also closes the picker.
    picker.detachButton()->click();
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_FALSE(chosen[1]);
    EXPECT_FALSE(picker.isVisible());
}

TEST(WindowPickerPopover, TitlesSitOnThePickersDarkBackgroundAndThumbnailsGoWhenItCloses)
{
    FakeDesktop desktop;
    desktop.setFrontToBack({ 1, 2 });
    WindowPickerPopover picker(serviceFor(desktop));
    QWidget anchor;
    anchor.setGeometry(300, 700, 80, 24);
    picker.show(&anchor);
    ASSERT_TRUE(TestWait::until([&] { return picker.thumbnailCount() == 2; }));

    // Between and below the cells the grid shows the picker's own dark background.
    const QImage shot = picker.grab().toImage();
    // Ten pixels below the first cell and four to its right lie in the grid's margin and spacing,
    // not over any cell.
    const QPoint belowCells = picker.cell(0)->mapTo(&picker, QPoint(picker.cell(0)->width() / 2, picker.cell(0)->height() + 10));
    const QPoint between = picker.cell(0)->mapTo(&picker, QPoint(picker.cell(0)->width() + 4, picker.cell(0)->height() / 2));
    for (const QPoint& p : { belowCells, between }) {
        const QColor c = shot.pixelColor(p);
        EXPECT_LT(c.lightness(), 70) << p.x() << "," << p.y() << " " << c.name().toStdString();
    }
    // A point just inside the title field, where its background shows.
    const QColor title = shot.pixelColor(picker.cell(0)->titleField()->mapTo(&picker, QPoint(2, 2)));
    EXPECT_LT(title.lightness(), 70) << "the title's background " << title.name().toStdString();

    picker.close();
    // Closing drops every thumbnail and every cell, so cell(0) is null.
    EXPECT_EQ(picker.thumbnailCount(), 0);
    EXPECT_FALSE(picker.cell(0));

    // A thumbnail still on its way when the picker closes is dropped.
    QSemaphore held, mayCapture;
    {
        std::lock_guard lock(desktop.mutex);
        // Runs before each capture; for window 2 it signals held and then blocks on mayCapture, so
        // that capture is still under way when the picker closes.
        desktop.beforeCapture = [&](quint32 window) {
            if (window == 2) {
                held.release();
                mayCapture.acquire();
            }
        };
    }
    picker.show(&anchor);
    // Window 1's thumbnail has arrived and window 2's capture is held.
    ASSERT_TRUE(TestWait::until([&] { return picker.thumbnailCount() == 1 && held.available() == 1; }));
    picker.close();
    mayCapture.release();
    QThreadPool::globalInstance()->waitForDone();
    // waitForDone lets the released capture finish; delivering the posted events makes sure any
    // thumbnail it handed over would be counted below.
    QCoreApplication::sendPostedEvents(); // what the capture handed over has arrived
    EXPECT_EQ(picker.thumbnailCount(), 0);
    {
        std::lock_guard lock(desktop.mutex);
        desktop.beforeCapture = nullptr;
    }

    picker.show(&anchor); // the next opening takes them afresh
    ASSERT_TRUE(TestWait::until([&] { return picker.thumbnailCount() == 2; }));
    picker.close();
}

TEST(WindowPickerPopover, AnOlderListingArrivingLateIsDropped)
{
    FakeDesktop desktop;
    QSemaphore firstMayAnswer;
    std::atomic<int> calls = 0;
    desktop.provider = [&]() -> std::optional<QList<WindowList::Window>> {
        // The first call blocks until released and answers window 1; later calls answer window 2
        // at once, so the first listing arrives after the second.
        if (calls.fetch_add(1) == 0) {
            firstMayAnswer.acquire();
            return QList<WindowList::Window> { FakeDesktop::window(1) };
        }
        return QList<WindowList::Window> { FakeDesktop::window(2) };
    };
    WindowPickerPopover picker(serviceFor(desktop));
    picker.refresh();
    // The first listing must be under way before the second refresh starts.
    ASSERT_TRUE(TestWait::until([&] { return calls.load() == 1; }));
    picker.refresh();
    ASSERT_TRUE(TestWait::until([&] { return picker.windows().size() == 1; }));
    firstMayAnswer.release();
    // Gives the late first listing time to arrive; it must not replace the newer one.
    TestWait::spin(100);
    ASSERT_EQ(picker.windows().size(), 1);
    EXPECT_EQ(picker.windows()[0].id, 2u);
}

TEST(AIAssistHandoff, OnlyTheNewestHandoffAsksAndAChangedWindowSendsNoImage)
{
    FakeDesktop desktop;
    desktop.setFrontToBack({ 4 });
    struct Asked {
        QString prompt;
        std::optional<QByteArray> image;
        std::optional<QString> summary, prefix;
        std::optional<QDateTime> startedAt;
    };
    QList<Asked> asked;
    // The callback records each question the handoff sends, with its optional parts.
    AIAssistHandoff handoff(serviceFor(desktop), [&](const QString& p, const std::optional<QByteArray>& i,
                                                     const std::optional<QString>& s, const std::optional<QString>& x,
                                                     const std::optional<QDateTime>& t) { asked.append({ p, i, s, x, t }); });
    const QDateTime started = QDateTime::fromSecsSinceEpoch(1'750'000'000);

    // Two quick presses while the first screenshot is still being taken.
    handoff.handoff({ "first", std::nullopt, capturable(4, "Window 4"), started });
    handoff.handoff({ "second", QStringLiteral("What is this?"), capturable(4, "Window 4"), started });
    // The spin gives the first press time to show up late; only the second is sent, carrying its
    // own prefix, the window summary, the start time and a 400x300 image from the fake capture.
    ASSERT_TRUE(TestWait::until([&] { return !asked.isEmpty(); }));
    TestWait::spin(50);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].prompt, "second");
    EXPECT_EQ(asked[0].prefix, "What is this?");
    EXPECT_EQ(asked[0].summary, "App4 — Window 4");
    EXPECT_EQ(asked[0].startedAt, started);
    ASSERT_TRUE(asked[0].image);
    EXPECT_EQ(QImage::fromData(*asked[0].image).size(), QSize(400, 300));

    // The id now belongs to another program: the question goes without an image, the chip says
    // so, and a question that was only about the screenshot no longer claims one.
    CapturableWindow reused = capturable(4, "Window 4");
    // A pid other than the one capturable gives window 4 marks the id as belonging to another
    // program.
    reused.pid = 77;
    // Without an image, the no-transcript instruction is replaced by the no-screenshot one.
    handoff.handoff({ AIAssistHandoff::noTranscriptInstruction(), std::nullopt, reused, std::nullopt });
    ASSERT_TRUE(TestWait::until([&] { return asked.size() == 2; }));
    EXPECT_FALSE(asked[1].image);
    EXPECT_EQ(asked[1].summary, "Not captured: App4 — Window 4");
    EXPECT_EQ(asked[1].prompt, AIAssistHandoff::noScreenshotInstruction());
    EXPECT_FALSE(asked[1].prompt.contains("attached screenshot"));

    // With a transcript the transcript is still the question.
    desktop.failCaptures = true;
    // The capture fails, yet a transcript prompt goes unchanged.
    handoff.handoff({ "what did she say", std::nullopt, capturable(4, "Window 4"), std::nullopt });
    ASSERT_TRUE(TestWait::until([&] { return asked.size() == 3; }));
    EXPECT_FALSE(asked[2].image);
    EXPECT_EQ(asked[2].summary, "Not captured: App4 — Window 4");
    EXPECT_EQ(asked[2].prompt, "what did she say");
    // Dropping the third answer lets the next wait count to three again and check index 2.
    asked.removeLast();

    // With no window nothing is captured: no image and no summary, not even a "Not captured" one.
    handoff.handoff({ "no window", std::nullopt, std::nullopt, std::nullopt });
    ASSERT_TRUE(TestWait::until([&] { return asked.size() == 3; }));
    EXPECT_FALSE(asked[2].image);
    EXPECT_FALSE(asked[2].summary);
}
