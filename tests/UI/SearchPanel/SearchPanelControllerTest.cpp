/*
 * Tests of the history panel's controller, driven through its methods, keyboard and mouse events
 * sent to its widgets, and a fake clock whose advance fires the panel's timers. Each case builds a
 * PanelFixture holding a given number of stored transcripts, shows the panel with a given number
 * of cards, and checks what the model, the window and the store's read counter show afterwards.
 * Some cases change the store's table with SQL to make reads or writes fail. Some use the
 * fixture's duringRead hook with two semaphores to hold a read inside the store while the main
 * thread keeps typing or pressing keys. Between them they cover paging, debounced search,
 * empty-state texts, the key table, the preview, pasting, pinning and deleting, drag scrolling and
 * the processing card.
 */
#include "SearchPanelTestSupport.h"

#include "PlatformFakes.h"
#include "ScopedSettings.h"

#include "UI/Preferences/KeyRecorderView.h"
#include "UI/SearchPanel/SearchPanelWindow.h"
#include "UI/SearchPanel/TranscriptPreview.h"
#include "Services/PasteService.h"
#include "Services/ShortcutRegistrations.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Centre of the card at the given row, in viewport coordinates, which is what handleSingleClick
// and contextMenu take. The layout runs first so that cardRect reflects rows inserted since the
// last paint.
QPoint cardCentre(PanelFixture& f, int item)
{
    f.panel->collectionView()->layoutNow();
    return f.panel->collectionView()->cardRect(f.panel->model()->index(item)).center();
}

// Types into the search field, then advances the fake clock by the full debounce so that the
// search timer comes due. The text is returned so that a caller can compare it with the query.
QString typeAndSearch(PanelFixture& f, const QString& text)
{
    QTest::keyClicks(f.panel->searchField(), text);
    f.clock.advance(SearchPanelController::searchDebounceSeconds);
    return text;
}

} // namespace

// The store is read in pages of 50 rows, and cards are shown twenty at a time out of the rows
// already read. With 45 stored, the first page holds all of them, so one read (OFFSET 0) covers
// every scroll: 20, then 40, then 45. With 50 stored, the page is full, so once all 50 are shown a
// page at OFFSET 50 is read and comes back empty, giving two reads.
TEST(SearchPanel, PagingInsertsCardsAndReadsFurtherPagesOnlyWhenAllAreShown)
{
    struct Case {
        int stored;
        bool failFurtherPage;
        std::vector<int> cardsAfterEachScroll;
        int reads;
        QString lastRead;
    } cases[] = {
        { 45, false, { 40, 45, 45, 45 }, 1, "OFFSET 0" },
        { 50, false, { 40, 50, 50, 50 }, 2, "OFFSET 50" },
        // The page at offset 50 fails; once the table is back no further page is asked for. The
        // reads are counted up to the failing one: whether SQLite traces a cached statement whose
        // table went away differs between its versions.
        { 60, true, { 40, 50, 50, 50 }, 1, "OFFSET 0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        PanelFixture f(c.stored);
        f.show(20);
        QSignalSpy resets(f.panel->model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserts(f.panel->model(), &QAbstractItemModel::rowsInserted);
        int readsBeforeFailure = -1;
        QString lastReadBeforeFailure;
        int readsAfterFailure = -1;
        for (size_t step = 0; step < c.cardsAfterEachScroll.size(); ++step) {
            // Renaming the table just before the scroll that would show past 50 makes the read at
            // OFFSET 50 fail. Counting the reads first proves that no further page was read while
            // cards of the first page were still unshown.
            if (c.failFurtherPage && step == 2) {
                readsBeforeFailure = f.readCount();
                lastReadBeforeFailure = f.lastRead();
                f.sql("ALTER TABLE clips RENAME TO clips_elsewhere");
            }
            f.scrollToEnd();
            if (c.failFurtherPage && step == 2) {
                // The table is put back after the failing scroll, and the read count is taken at
                // that moment. The last scroll must not add to that count, because a failed page
                // ends paging.
                f.sql("ALTER TABLE clips_elsewhere RENAME TO clips");
                readsAfterFailure = f.readCount();
            }
            EXPECT_EQ(f.panel->displayedCount(), c.cardsAfterEachScroll[step]);
        }
        EXPECT_EQ(f.panel->model()->rowCount(), c.cardsAfterEachScroll.back());
        EXPECT_TRUE(f.panel->allResultsFetched());
        if (c.failFurtherPage) {
            EXPECT_EQ(readsBeforeFailure, c.reads);
            EXPECT_TRUE(lastReadBeforeFailure.endsWith(c.lastRead)) << lastReadBeforeFailure.toStdString();
            // At most one read beyond the first page, whichever way SQLite reports the failed
            // statement.
            EXPECT_LE(readsAfterFailure, c.reads + 1);
            EXPECT_EQ(f.readCount(), readsAfterFailure) << "no page is read once the table is back";
        } else {
            EXPECT_EQ(f.readCount(), c.reads);
            EXPECT_TRUE(f.lastRead().endsWith(c.lastRead)) << f.lastRead().toStdString();
        }
        // Paging must add rows with rowsInserted and never reset the model. A reset would lose the
        // scroll position and the selection.
        EXPECT_EQ(resets.count(), 0) << "paging never resets the row";
        EXPECT_GE(inserts.count(), 2);
    }
}

// A reload started while a paging step is still finishing must not leave isLoadingMore stuck. The
// later scrolls check that paging goes on from 20 to 40 to 45 after the new query.
TEST(SearchPanel, ASearchStartedWhileAPagingStepCompletesLeavesPagingWorking)
{
    PanelFixture f(45);
    f.show(20);
    f.panel->collectionView()->layoutNow();
    f.hbar()->setValue(f.hbar()->maximum()); // cards 21-40 inserted; the step ends on the next turn
    ASSERT_TRUE(f.panel->isLoadingMore());
    // An empty query reloads the newest records, so the row drops back to its first 20 cards.
    f.panel->reloadWithQuery(QString());
    ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() == 20 && !f.panel->isLoadingMore(); }));

    f.hbar()->setValue(0);
    f.scrollToEnd();
    EXPECT_EQ(f.panel->displayedCount(), 40);
    f.scrollToEnd();
    EXPECT_EQ(f.panel->displayedCount(), 45);
}

// Right presses must not be lost while the next store page is being read. They wait at the last
// loaded card and then move on into the new page once it arrives.
TEST(SearchPanel, RightPressesWhileTheNextPageLoadsMoveOnIntoIt)
{
    PanelFixture f(120);
    f.show(20);
    // The second page of the store (rows 50 on) is held inside it while Right goes on being pressed.
    QSemaphore entered;
    QSemaphore release;
    // Runs inside the read on the reading thread. It signals that the read has started, then
    // blocks until the test lets it go.
    f.duringRead = [&] {
        entered.release();
        release.acquire();
    };
    int pressed = 0;
    const auto pressRight = [&](int times) {
        for (int i = 0; i < times; ++i, ++pressed)
            QTest::keyClick(f.panel->searchField(), Qt::Key_Right);
    };
    // To the last card of the store's first page, its cards shown twenty at a time as it goes; near
    // its end the next page is asked for.
    pressRight(49);
    ASSERT_TRUE(TestWait::until([&] { return entered.tryAcquire(); }, 10000)) << "no page was asked for";
    // Cleared so that reads after this one run unhindered.
    f.duringRead = nullptr;
    ASSERT_TRUE(TestWait::until([&] { return f.panel->selectedItem() == 49; }))
        << f.panel->displayedCount() << " shown, at " << f.panel->selectedItem().value_or(-1);
    EXPECT_EQ(f.panel->displayedCount(), 50);
    // These 15 presses come while the second page is still held. The selection must stay on card
    // 49 until rows exist beyond it.
    pressRight(15);
    EXPECT_EQ(f.panel->selectedItem(), 49) << "moved past the last card before its page came";
    release.release();
    // After release, the selection catches up to one card per press, ending at card 64.
    ASSERT_TRUE(TestWait::until([&] { return f.panel->selectedItem() == pressed && !f.panel->isLoadingMore(); }))
        << "presses were lost: " << f.panel->selectedItem().value_or(-1) << " of " << pressed;
    // The store lists the newest first and the fixture numbers records 0 to 119, so card n holds
    // record 119 - n. Card 64 therefore holds record 55.
    EXPECT_EQ(*f.panel->clipRecord(pressed)->textContent, QStringLiteral("transcript number %1 about the weekly plan").arg(119 - pressed));
}

// The search runs only after a pause in typing, and each new keystroke makes any result still in
// flight stale. Only the fixture's generated records and the two inserted here are stored, and
// only the two inserted ones contain "alp".
TEST(SearchPanel, KeystrokesWithinTheDebounceRunOneSearchAndStaleResultsNeverShow)
{
    PanelFixture f(3);
    f.insert(QStringLiteral("alpha meeting"), 1'700'000'100.0);
    f.insert(QStringLiteral("alpine trip"), 1'700'000'200.0);
    f.show(5);
    const int before = f.readCount();

    QTest::keyClicks(f.panel->searchField(), QStringLiteral("a"));
    f.clock.advance(0.05);
    QTest::keyClicks(f.panel->searchField(), QStringLiteral("l"));
    f.clock.advance(0.05);
    QTest::keyClicks(f.panel->searchField(), QStringLiteral("p"));
    // The pause is measured from the last key. At 0.11 s after "p" no read has run, and 0.01 s
    // later exactly one has.
    f.clock.advance(0.11);
    EXPECT_EQ(f.readCount(), before) << "no search before the pause";
    f.clock.advance(0.01);
    ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() == 2 && !f.panel->isSearching(); }));
    EXPECT_EQ(f.readCount(), before + 1);
    EXPECT_TRUE(f.lastRead().contains(QLatin1String("alp"))) << f.lastRead().toStdString();

    // The search for "alph" is held inside the store while the user types "a" once more.
    QSemaphore entered;
    QSemaphore release;
    f.duringRead = [&] {
        entered.release();
        release.acquire();
    };
    // The debounced search for "alph" starts and is then held inside the store.
    QTest::keyClicks(f.panel->searchField(), QStringLiteral("h"));
    f.clock.advance(SearchPanelController::searchDebounceSeconds);
    ASSERT_TRUE(entered.tryAcquire(1, 10000));
    f.duringRead = nullptr;
    QSignalSpy resets(f.panel->model(), &QAbstractItemModel::modelReset);
    // This keystroke comes while the "alph" read is still held. When that read is released its
    // result is stale and must not reset the model.
    QTest::keyClicks(f.panel->searchField(), QStringLiteral("z"));
    release.release();
    TestWait::spin(100);
    EXPECT_EQ(resets.count(), 0) << "the result for \"alph\" was shown after a newer keystroke";
    EXPECT_EQ(f.panel->displayedCount(), 2);

    // The debounce for "alphz" now runs out. Its search matches nothing, so the model resets once
    // to zero cards and the no-match text shows.
    f.clock.advance(SearchPanelController::searchDebounceSeconds);
    ASSERT_TRUE(TestWait::until([&] { return resets.count() == 1 && !f.panel->isSearching(); }));
    EXPECT_EQ(f.panel->displayedCount(), 0);
    EXPECT_EQ(f.panel->emptyStateLabel()->text(), SearchPanelController::noMatchText());
    EXPECT_EQ(f.panel->currentQuery(), QStringLiteral("alphz"));
}

// revealClip looks a record up by the SHA-256 of its text, opens the panel, and selects the record
// only if it falls among the first 20 cards. Otherwise the first card is selected.
TEST(SearchPanel, RevealClipSelectsARecordAmongTheFirstTwentyCardsElseTheFirst)
{
    struct Case {
        int position; // in the store's order, newest first
        int selected;
    } cases[] = { { 5, 5 }, { 19, 19 }, { 20, 0 }, { 33, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        PanelFixture f(40);
        // Position p in newest-first order holds record 39 - p. With p = 20, that is record 19,
        // the 21st card, so selection falls back to card 0.
        const QString hash = Hashing::sha256(QStringLiteral("transcript number %1 about the weekly plan")
                                                 .arg(39 - c.position)
                                                 .toUtf8());
        f.panel->revealClip(hash);
        // Centring a card near the end of the row may show the next 20 as well.
        ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() >= 20 && !f.panel->pendingRevealHash(); }));
        ASSERT_TRUE(f.panel->window()->isVisible());
        EXPECT_EQ(f.panel->selectedItem(), c.selected);
    }
}

// The empty-state label must tell four situations apart: an empty store, no matches for a query, a
// failed read, and no store at all. A notice set by the caller takes the place of the default
// text.
TEST(SearchPanel, EmptyStateTellsAnEmptyHistoryFromNoMatchesAndFromAStoreError)
{
    {
        // The key-cap form of the live voice shortcut, or no shortcut while another program holds it.
        const Settings& settings = Settings::shared();
        // While the voice shortcut is registered, the text names it in key-cap form through
        // KeyRecorderView::describe.
        EXPECT_EQ(SearchPanelController::emptyHistoryText(),
            QStringLiteral("No recordings yet \u2014 press %1 to start your first voice recording")
                .arg(KeyRecorderView::describe(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers())));
        // The fake registrar reports the hotkey's combination as taken. After registerAll, the
        // text points to the tray menu instead of a shortcut.
        FakeHotkeyRegistrar registrar;
        registrar.taken.insert({ quint32(settings.voiceHotkeyKeyCode()), HotkeyManager::modifiers(settings.voiceHotkeyModifiers()) });
        ShortcutRegistrations shortcuts(registrar);
        shortcuts.registerAll();
        EXPECT_EQ(SearchPanelController::emptyHistoryText(),
            QStringLiteral("No recordings yet \u2014 start your first voice recording from the tray menu"));
    }
    const QString shortcut = QStringLiteral("Ctrl+Shift+Space");
    {
        PanelFixture f;
        // Changing the modifiers must change the shown text, which proves the text follows the
        // setting rather than a fixed string.
        Settings::shared().setVoiceHotkeyModifiers(Settings::controlKeyMask | Settings::shiftKeyMask);
        f.show(0);
        ASSERT_TRUE(TestWait::until([&] { return f.panel->emptyStateLabel()->isVisible(); }));
        EXPECT_EQ(f.panel->emptyStateLabel()->text(),
            QStringLiteral("No recordings yet \u2014 press ") + shortcut + QStringLiteral(" to start your first voice recording"));
        // The default for the modifiers is removed again so that later cases start from the
        // setting's default.
        Settings::shared().defaults().remove(QStringLiteral("voiceHotkeyModifiers"));
        // A query of spaces is blank: no spinner, the newest records, the empty-history text.
        QTest::keyClicks(f.panel->searchField(), QStringLiteral("  "));
        f.clock.advance(SearchPanelController::searchDebounceSeconds);
        EXPECT_FALSE(f.panel->isSearching());
    }
    {
        PanelFixture f(3);
        // With the table renamed, the first read fails, and the label shows the read-error text
        // rather than the empty-history text.
        f.sql("ALTER TABLE clips RENAME TO clips_elsewhere");
        f.show(0);
        ASSERT_TRUE(TestWait::until([&] { return f.panel->emptyStateLabel()->isVisible(); }));
        EXPECT_EQ(f.panel->emptyStateLabel()->text(), SearchPanelController::readErrorText());
    }
    {
        // No store: the panel says so, and why when the launch knows it.
        PanelFixture f(3, /*withStore=*/false);
        // Without a store, a search still shows the panel and the label, reads nothing, and shows
        // a generic text until setStoreNotice gives the reason.
        f.panel->toggle();
        typeAndSearch(f, QStringLiteral("plan"));
        ASSERT_TRUE(TestWait::until([&] { return f.panel->emptyStateLabel()->isVisible(); }));
        EXPECT_TRUE(f.panel->window()->isVisible());
        EXPECT_EQ(f.panel->model()->rowCount(), 0);
        EXPECT_EQ(f.panel->emptyStateLabel()->text(), QStringLiteral("The history is not available."));
        EXPECT_EQ(f.readCount(), 0);
        const QString notice = QStringLiteral("Brinvo could not open its history at /data/tamblix.db: the file is read-only.");
        f.panel->setStoreNotice(notice);
        typeAndSearch(f, QStringLiteral("weekly"));
        ASSERT_TRUE(TestWait::until([&] { return f.panel->emptyStateLabel()->text() == notice; }));
        EXPECT_TRUE(f.panel->emptyStateLabel()->isVisible());
    }
    {
        // A new store started in place of a damaged one: the notice stands until the first note.
        PanelFixture f(0);
        const QString notice = QStringLiteral("Brinvo could not open its history: the file is damaged.");
        f.panel->setStoreNotice(notice);
        // A notice set on an empty but working store stands in place of the empty-history text.
        f.show(0);
        ASSERT_TRUE(TestWait::until([&] { return f.panel->emptyStateLabel()->isVisible(); }));
        EXPECT_EQ(f.panel->emptyStateLabel()->text(), notice);
    }
}

// actionForKey maps a key event to an action, with the second argument telling whether the search
// field has the focus. The scan codes are X keycodes: Ctrl+A is matched by key position (keycode
// 38), so a Cyrillic letter or AZERTY's Q on that key still selects all. With keycode 0, the key
// value is used instead. Inside the field, Shift+Left and plain letters are left to the field
// (inherited). On a card, plain letters and unmatched Ctrl combinations are sent on to the search
// field.
TEST(SearchPanel, KeyTable)
{
    using A = PanelKeyAction;
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    const auto none = Qt::NoModifier;
    struct Case {
        const char* name;
        int key;
        quint32 scanCode;
        Qt::KeyboardModifiers mods;
        A inField;
        A onCard;
    } cases[] = {
        { "Return", Qt::Key_Return, 36, none, A::confirm, A::confirm },
        { "keypad Enter", Qt::Key_Enter, 104, Qt::KeypadModifier, A::confirm, A::confirm },
        { "Shift+Return", Qt::Key_Return, 36, shift, A::pasteOppositeMode, A::pasteOppositeMode },
        { "Shift+keypad Enter", Qt::Key_Enter, 104, shift | Qt::KeypadModifier, A::pasteOppositeMode, A::pasteOppositeMode },
        { "Escape", Qt::Key_Escape, 9, none, A::hide, A::hide },
        { "Left", Qt::Key_Left, 113, none, A::moveLeft, A::moveLeft },
        { "Up", Qt::Key_Up, 111, none, A::moveLeft, A::moveLeft },
        { "Right", Qt::Key_Right, 114, none, A::moveRight, A::moveRight },
        { "Down", Qt::Key_Down, 116, none, A::moveRight, A::moveRight },
        { "Shift+Left selects text in the field", Qt::Key_Left, 113, shift, A::inherited, A::moveLeft },
        { "letter", Qt::Key_K, 45, none, A::inherited, A::redirectToSearchField },
        { "Shift alone", Qt::Key_Shift, 50, shift, A::inherited, A::inherited },
        { "Ctrl+A", Qt::Key_A, 38, ctrl, A::selectAll, A::selectAll },
        { "Ctrl+A on a Cyrillic layout", 0x0424, 38, ctrl, A::selectAll, A::selectAll },
        { "Ctrl+Q key on an AZERTY layout is A", Qt::Key_Q, 38, ctrl, A::selectAll, A::selectAll },
        { "Ctrl+A without X", Qt::Key_A, 0, ctrl, A::selectAll, A::selectAll },
        { "Ctrl+Z", Qt::Key_Z, 52, ctrl, A::undo, A::undo },
        { "Ctrl+Shift+Z", Qt::Key_Z, 52, ctrl | shift, A::redo, A::redo },
        { "Ctrl+X", Qt::Key_X, 53, ctrl, A::cut, A::cut },
        { "Ctrl+C", Qt::Key_C, 54, ctrl, A::copy, A::copy },
        { "Ctrl+V", Qt::Key_V, 55, ctrl, A::paste, A::paste },
        { "Ctrl+Shift+C", Qt::Key_C, 54, ctrl | shift, A::inherited, A::redirectToSearchField },
        { "Ctrl+Alt+A", Qt::Key_A, 38, ctrl | Qt::AltModifier, A::inherited, A::redirectToSearchField },
        { "Ctrl+Return", Qt::Key_Return, 36, ctrl, A::inherited, A::inherited },
        { "Ctrl+K", Qt::Key_K, 45, ctrl, A::inherited, A::inherited },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three trailing numbers are the native scan code, the native virtual key and the
        // native modifiers. Only the scan code matters to this table.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.mods, c.scanCode, 0, 0);
        EXPECT_EQ(SearchPanelWindow::actionForKey(event, true), c.inField);
        EXPECT_EQ(SearchPanelWindow::actionForKey(event, false), c.onCard);
    }
}

// With the focus in the search field, arrow keys move the card selection and leave the caret
// alone. Up and Down act as Left and Right.
TEST(SearchPanel, KeysActOnTheRowAndTypingOnACardSearches)
{
    PanelFixture f(5);
    f.show(5);
    QLineEdit* field = f.panel->searchField();
    ASSERT_EQ(f.panel->window()->focusWidget(), field);
    EXPECT_EQ(f.panel->selectedItem(), 0);

    QTest::keyClicks(field, QStringLiteral("ab"));
    // Caret between "a" and "b". It must still be at position 1 after the two Right presses.
    field->setCursorPosition(1);
    QTest::keyClick(field, Qt::Key_Right);
    QTest::keyClick(field, Qt::Key_Right);
    EXPECT_EQ(f.panel->selectedItem(), 2) << "arrows in the field move the card selection";
    EXPECT_EQ(field->cursorPosition(), 1) << "not the caret";
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(f.panel->selectedItem(), 1);
    // Eight presses of Down from card 1 would pass the end of the row, but the selection stops at
    // the last of the 5 cards.
    for (int i = 0; i < 8; ++i)
        QTest::keyClick(field, Qt::Key_Down);
    EXPECT_EQ(f.panel->selectedItem(), 4) << "the last card stays selected";

    // A card has the focus: a letter moves the focus to the field and types there.
    field->clear();
    f.panel->collectionView()->setFocus();
    ASSERT_NE(f.panel->window()->focusWidget(), field);
    // Scan code 24 goes with the letter, and the text "q" is what must reach the field once the
    // focus moves there.
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, 24, 0, 0, QStringLiteral("q"));
    QApplication::sendEvent(f.panel->collectionView(), &letter);
    EXPECT_EQ(f.panel->window()->focusWidget(), field);
    EXPECT_EQ(field->text(), QStringLiteral("q"));

    // Ctrl+A by key position selects the field's text, from a card too.
    f.panel->collectionView()->setFocus();
    // A Cyrillic key value on keycode 38 with Ctrl, sent to a card. It moves the focus to the
    // field and selects the field's whole text.
    QKeyEvent selectAll(QEvent::KeyPress, 0x0424, Qt::ControlModifier, 38, 0, 0);
    QApplication::sendEvent(f.panel->collectionView(), &selectAll);
    EXPECT_EQ(f.panel->window()->focusWidget(), field);
    EXPECT_EQ(field->selectedText(), QStringLiteral("q"));

    QTest::keyClick(field, Qt::Key_Escape);
    // Escape starts the hide fade. isHiding is true while the fade runs.
    EXPECT_TRUE(f.panel->panelWindow()->isHiding());
}

// Adding the processing card puts it at row 0, so the three records move to rows 1 to 3 and the
// selection follows its record to row 1.
TEST(SearchPanel, ConfirmAndClicksOpenThePreviewOrHide)
{
    PanelFixture f(3);
    f.show(3);
    f.panel->updateProcessingCard(true);
    ASSERT_EQ(f.panel->model()->rowCount(), 4);

    // Return on the processing card does nothing; Left from the first record reaches it.
    EXPECT_EQ(f.panel->selectedItem(), 1);
    f.panel->moveSelectionLeft();
    EXPECT_EQ(f.panel->selectedItem(), 0);
    f.panel->confirmSelection();
    EXPECT_FALSE(f.panel->transcriptPreview());
    EXPECT_FALSE(f.panel->panelWindow()->isHiding());

    // A click in the gap after a card finds nothing; on the processing card it only selects.
    const QRect second = f.panel->collectionView()->cardRect(f.panel->model()->index(1));
    // A point 5 px to the right of card 1 falls in the gap between cards. No card is hit, so the
    // selection stays on the processing card.
    f.panel->handleSingleClick(QPoint(second.right() + 5, second.center().y()));
    EXPECT_EQ(f.panel->selectedItem(), 0);
    // Clicking the processing card opens nothing. Clicking a record opens the preview for that
    // record.
    f.panel->handleSingleClick(cardCentre(f, 0));
    EXPECT_FALSE(f.panel->transcriptPreview());
    f.panel->handleSingleClick(cardCentre(f, 2));
    EXPECT_EQ(f.panel->selectedItem(), 2);
    ASSERT_TRUE(f.panel->transcriptPreview());
    EXPECT_EQ(f.panel->transcriptPreview()->record().id, f.panel->clipRecord(2)->id);

    // Return with nothing selected hides the panel.
    f.panel->collectionView()->selectionModel()->clearSelection();
    f.panel->confirmSelection();
    EXPECT_TRUE(f.panel->panelWindow()->isHiding());
    EXPECT_FALSE(f.panel->transcriptPreview());
}

// The pinned record is listed first even though it is the oldest. Its menu offers Unpin, while
// other records offer Pin.
TEST(SearchPanel, MenuOffersPinOrUnpinAndStoreErrorsLeaveTheList)
{
    PanelFixture f(3);
    const qint64 pinned = f.insert(QStringLiteral("the pinned one"), 1'600'000'000.0);
    f.store->pinClip(pinned);
    f.show(4);
    EXPECT_EQ(f.panel->clipRecord(0)->id, pinned);

    // Menu entries as text, with "-" standing for a separator.
    auto titles = [](QMenu* menu) {
        QStringList list;
        for (QAction* a : menu->actions())
            list << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return list;
    };
    std::unique_ptr<QMenu> first(f.panel->contextMenu(cardCentre(f, 0)));
    ASSERT_TRUE(first);
    EXPECT_EQ(titles(first.get()), QStringList({ "Unpin", "Preview Transcript", "Paste Transcript", "-", "Delete" }));
    std::unique_ptr<QMenu> second(f.panel->contextMenu(cardCentre(f, 1)));
    ASSERT_TRUE(second);
    EXPECT_EQ(titles(second.get()).first(), QStringLiteral("Pin"));
    const QRect card = f.panel->collectionView()->cardRect(f.panel->model()->index(1));
    // A point in the gap after a card gets no menu.
    EXPECT_EQ(f.panel->contextMenu(QPoint(card.right() + 5, card.center().y())), nullptr) << "a gap has no menu";
    f.panel->updateProcessingCard(true);
    ASSERT_TRUE(TestWait::until([&] { return f.panel->model()->rowCount() == 5; }));
    EXPECT_EQ(f.panel->contextMenu(cardCentre(f, 0)), nullptr) << "the processing card has no menu";
    QSignalSpy resets(f.panel->model(), &QAbstractItemModel::modelReset);
    // Removing the processing card triggers one more read of the list. The model reset is what the
    // test waits for.
    f.panel->updateProcessingCard(false); // the card goes, then the list is read again
    ASSERT_TRUE(TestWait::until([&] { return resets.count() == 1; }));
    ASSERT_EQ(f.panel->model()->rowCount(), 4);

    // Pin and delete refused by the database: logged, the list stays and is not read again.
    f.sql("CREATE TRIGGER refuse_pin BEFORE UPDATE OF is_pinned ON clips BEGIN SELECT RAISE(ABORT, 'pin refused'); END");
    f.sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON clips BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
    const int reads = f.readCount();
    const qint64 target = *f.panel->clipRecord(1)->id;
    f.panel->togglePin(target);
    f.panel->deleteClip(target);
    TestWait::spin(50);
    EXPECT_EQ(f.readCount(), reads);
    EXPECT_EQ(f.panel->displayedCount(), 4);
    // In the store's own order the target is at index 1, and its pin flag is still unset.
    EXPECT_FALSE(f.store->fetchRecentAudioTranscripts(10, 0)[1].isPinned);

    // Without the triggers pin reloads in the store's order; a record gone from the list still
    // deletes by id.
    f.sql("DROP TRIGGER refuse_pin");
    f.sql("DROP TRIGGER refuse_delete");
    const int readsBeforePin = f.readCount();
    // With the triggers dropped, pinning works and the list is read exactly once. The newly pinned
    // record is listed at row 1, after the older pinned one.
    f.panel->togglePin(target);
    ASSERT_TRUE(TestWait::until([&] { return f.panel->clipRecord(1) && f.panel->clipRecord(1)->isPinned; }));
    EXPECT_EQ(f.readCount(), readsBeforePin + 1);
    // The search shows only "the pinned one", so the target is no longer a card. deleteClip still
    // removes it by id, leaving 3 of the 4 records.
    typeAndSearch(f, QStringLiteral("pinned"));
    ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() == 1; }));
    f.panel->deleteClip(target);
    EXPECT_EQ(f.store->fetchRecentAudioTranscripts(10, 0).size(), 3u);
}

// Paste hides the window at once, with no fade, empties the row and closes the preview. The paste
// itself then runs, and the record's lastUsedAt is set whether or not the clipboard write
// succeeds.
TEST(SearchPanel, PasteHidesAtOnceAndTouchesTheRecordEvenWhenTheClipboardFails)
{
    for (bool failWrites : { false, true }) {
        SCOPED_TRACE(failWrites);
        PanelFixture f(2);
        FakePasteboard pasteboard;
        FakePermissions permissions;
        FakeKeyInjector keys;
        pasteboard.failWrites = failWrites;
        MediaFileManager media(f.tmp.path() + "/paste-media");
        // The paste service writes to the fake pasteboard and the fake clock, so the test can
        // check what was written without touching the real clipboard.
        f.panel->setPasteService(std::make_shared<PasteService>(pasteboard, media, f.clock));
        f.show(2);
        // Copied before the paste, because the paste empties the panel and clipRecord(1) becomes
        // unavailable.
        const ClipRecord record = *f.panel->clipRecord(1);
        f.panel->handleSingleClick(cardCentre(f, 1));
        ASSERT_TRUE(f.panel->transcriptPreview());

        f.panel->transcriptPreview()->pasteButton()->click();
        EXPECT_FALSE(f.panel->window()->isVisible()) << "no fade";
        EXPECT_EQ(f.panel->displayedCount(), 0);
        EXPECT_FALSE(f.panel->transcriptPreview());
        ASSERT_TRUE(TestWait::until([&] { return !pasteboard.ops.empty(); }));
        ASSERT_TRUE(TestWait::until([&] {
            return f.store->fetchRecentAudioTranscripts(2, 0)[1].lastUsedAt.has_value();
        }));
        // A failed write leaves the pasteboard empty. A successful one holds the record's text
        // unchanged.
        EXPECT_EQ(pasteboard.text(PasteboardType::string), failWrites ? QString() : *record.textContent);
        f.clock.advance(1);
        // The clock moves on one second so that any delayed key press would have been sent.
        EXPECT_TRUE(keys.sent.empty()) << "no window was in front when the panel opened";
    }
}

// Each way of pasting a record must hide the panel and put its text on the pasteboard as exactly
// one plain-text flavour, whether the default paste mode is plain or rich. The chosen default must
// stay unchanged afterwards.
TEST(SearchPanel, EveryPasteGesturePastesTheTranscriptAsOnePlainTextAndKeepsTheChosenMode)
{
    using Gesture = std::function<void(PanelFixture&)>;
    const auto openPreview = [](PanelFixture& f) {
        f.panel->handleSingleClick(cardCentre(f, 1));
        ASSERT_TRUE(f.panel->transcriptPreview());
    };
    // Sends a left-button mouse event with Shift held to the row's viewport. A release reports no
    // buttons still down.
    const auto mouse = [](PanelFixture& f, QEvent::Type type, const QPoint& at) {
        QMouseEvent event(type, at, f.panel->collectionView()->viewport()->mapToGlobal(at), Qt::LeftButton,
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::ShiftModifier);
        QApplication::sendEvent(f.panel->collectionView()->viewport(), &event);
    };
    const struct {
        const char* name;
        Gesture gesture;
        bool opposite;
    } gestures[] = {
        { "Return in the preview", [&](PanelFixture& f) {
             openPreview(f);
             QTest::keyClick(f.panel->transcriptPreview()->textView(), Qt::Key_Return);
         }, false },
        { "Shift+Return in the preview", [&](PanelFixture& f) {
             openPreview(f);
             QTest::keyClick(f.panel->transcriptPreview()->textView(), Qt::Key_Return, Qt::ShiftModifier);
         }, true },
        { "Shift+Return in the search field", [](PanelFixture& f) {
             // Moves the selection from card 0 to card 1 first, so the search-field gesture pastes
             // the same record as the others.
             f.panel->moveSelectionRight();
             QTest::keyClick(f.panel->searchField(), Qt::Key_Return, Qt::ShiftModifier);
         }, true },
        { "Shift+double-click on a card", [&](PanelFixture& f) {
             const QPoint at = cardCentre(f, 1);
             mouse(f, QEvent::MouseButtonPress, at);
             mouse(f, QEvent::MouseButtonRelease, at);
             EXPECT_FALSE(f.panel->transcriptPreview()) << "the first click only selects";
             mouse(f, QEvent::MouseButtonDblClick, at);
             mouse(f, QEvent::MouseButtonRelease, at);
         }, true },
        { "the menu's Paste Transcript", [](PanelFixture& f) { f.panel->pasteTranscript(*f.panel->clipRecord(1)->id); }, false },
    };
    for (const PasteMode chosen : { PasteMode::plain, PasteMode::rich }) {
        for (const auto& g : gestures) {
            SCOPED_TRACE(rawValue(chosen).toStdString() + ", " + g.name);
            // Each run restores the settings it changes, so one mode's default does not carry over
            // to the next.
            ScopedSettings settings;
            Settings::shared().setDefaultPasteMode(chosen);
            PanelFixture f(2);
            FakePasteboard pasteboard;
            FakePermissions permissions;
            FakeKeyInjector keys;
            MediaFileManager media(f.tmp.path() + "/paste-media");
            f.panel->setPasteService(std::make_shared<PasteService>(pasteboard, media, f.clock));
            f.show(2);
            const ClipRecord record = *f.panel->clipRecord(1);

            g.gesture(f);
            EXPECT_FALSE(f.panel->window()->isVisible());
            ASSERT_TRUE(TestWait::until([&] { return !pasteboard.ops.empty(); }));
            EXPECT_EQ(pasteboard.text(PasteboardType::string), *record.textContent);
            EXPECT_EQ(pasteboard.flavours().size(), 1u) << "a transcript is one plain text in either mode";
            EXPECT_EQ(Settings::shared().defaultPasteMode(), chosen) << "the other mode is for one paste only";
        }
    }
}

// Showing the panel again while its hide fade runs cancels the hide. Letting the fade reach its
// end afterwards must leave the window shown at full opacity.
TEST(SearchPanel, ShowDuringTheHideFadeStaysAndAHideEndsOffTheScreen)
{
    PanelFixture f(1);
    f.show(1);
    SearchPanelWindow* window = f.panel->panelWindow();
    f.panel->toggle();
    ASSERT_TRUE(window->isHiding());
    f.panel->toggle(); // shown again while the fade runs
    ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() == 1; }));
    QPropertyAnimation* fade = window->fadeAnimation();
    // The fade is jumped to its end so that its finish handling runs without waiting in real time.
    fade->setCurrentTime(fade->duration());
    TestWait::spin(20);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isHiding());
    EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);

    // A real hide that runs to its end leaves the window hidden, with opacity reset to 1 for the
    // next show, and the row emptied.
    f.panel->toggle();
    fade->setCurrentTime(fade->duration());
    EXPECT_FALSE(window->isVisible());
    EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);
    EXPECT_EQ(f.panel->displayedCount(), 0);
}

// The preview loads a long text in slices of 24,000 UTF-16 units, one slice per turn of posted
// events, so the window stays responsive. characterCount counts one more than the plain text
// because of the document's closing paragraph separator.
TEST(SearchPanel, PreviewFillsInSlicesOnePerTurnAndStopsWhenClosed)
{
    struct Case {
        const char* name;
        QString text;
        std::vector<qsizetype> lengths;
    };
    QString paired(50'000, QLatin1Char('a'));
    // A surrogate pair is placed across the first cut, at units 23,999 and 24,000. The first slice
    // stops at 23,999 so the pair is not split, and each later slice is measured from there
    // (47,999, then the rest).
    paired[23'999] = QChar(0xD83D); // a pair across the first cut moves the cut one unit back
    paired[24'000] = QChar(0xDE00);
    const Case cases[] = {
        { "50,000 units", QString(50'000, QLatin1Char('a')), { 24'000, 48'000, 50'000, 50'000 } },
        { "exactly one slice", QString(24'000, QLatin1Char('b')), { 24'000, 24'000 } },
        { "pair at the cut", paired, { 23'999, 47'999, 50'000 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFixture f;
        f.panel->toggle();
        ClipRecord record;
        record.textContent = c.text;
        f.panel->showTranscriptPreview(record, std::nullopt);
        ASSERT_TRUE(f.panel->transcriptPreview());
        QTextDocument* doc = f.panel->transcriptPreview()->textView()->document();
        // Before any posted event runs, the view shows only the loading text.
        EXPECT_EQ(doc->toPlainText(), QStringLiteral("Loading transcript..."));
        for (qsizetype length : c.lengths) {
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(doc->characterCount() - 1, length);
        }
        EXPECT_EQ(doc->toPlainText(), c.text);
    }

    // When the preview is closed after its first slice, no further slices may be added. If the
    // view still exists, it holds exactly 24,000 units.
    PanelFixture f;
    f.panel->toggle();
    ClipRecord record;
    record.textContent = QString(100'000, QLatin1Char('c'));
    f.panel->showTranscriptPreview(record, std::nullopt);
    QPointer<QTextBrowser> view = f.panel->transcriptPreview()->textView();
    QCoreApplication::sendPostedEvents();
    f.panel->transcriptPreview()->close();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    if (view)
        EXPECT_EQ(view->document()->characterCount() - 1, 24'000);
}

// The preview of a card opens above the search field, so that it covers neither the field nor
// the card, on screens of any height; where the room above is short it is lower, not over them,
// and where there is too little room above (1440x900 at twice the size) it goes beside the card.
TEST(SearchPanel, ThePreviewCoversNeitherTheSearchFieldNorItsCard)
{
    // placement computes the preview's screen rectangle from the card, the search field and the
    // screen. On the three larger screens it goes above the field. On 720x450 the room above is
    // too short, so it goes beside the card and may be as narrow as minimumWidth.
    struct Case {
        const char* name;
        QRect screen;
        bool above = true;
    };
    const Case cases[] = {
        { "1440x900", QRect(0, 0, 1440, 900) },
        { "1024x768", QRect(0, 0, 1024, 768) },
        { "800x600, beside another screen", QRect(1440, 0, 800, 600) },
        { "720x450", QRect(0, 0, 720, 450), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The history panel along the bottom: the field 14 below its top, cards below the field.
        const int top = c.screen.bottom() + 1 - SearchPanelWindow::panelHeight;
        const QRect field(c.screen.left() + 16, top + 14, c.screen.width() - 60, 34);
        // Cards at the left edge, the centre and near the right edge check that the preview is
        // moved back inside the screen at both ends.
        for (const int left : { c.screen.left() + 16, c.screen.center().x(), c.screen.right() - 200 }) {
            const QRect card(left, top + 60, 190, 220);
            const QRect preview = TranscriptPreview::placement(card, field, c.screen);
            EXPECT_FALSE(preview.intersects(field)) << preview.y() << "+" << preview.height();
            EXPECT_FALSE(preview.intersects(card));
            EXPECT_TRUE(c.screen.contains(preview));
            EXPECT_EQ(preview.bottom() < field.top(), c.above);
            EXPECT_GE(preview.width(), c.above ? int(TranscriptPreview::previewWidth) : int(TranscriptPreview::minimumWidth));
            EXPECT_GE(preview.height(), TranscriptPreview::minimumHeight);
        }
    }
    // Where there is room, its own size, centred over the card.
    const QRect card(600, 700, 190, 150);
    // The card's centre x is (600 + 789) / 2 = 694, so x = 694 - 260 = 434. The preview's bottom
    // sits 6 px above the field's top at 604, so y = 604 - 6 - 380 = 218, for a size of 520 x 380.
    const QRect placed = TranscriptPreview::placement(card, QRect(16, 604, 1380, 34), QRect(0, 0, 1440, 900));
    EXPECT_EQ(placed, QRect(card.center().x() - 260, 604 - 6 - 380, 520, 380));

    // The panel's own preview, over its first card.
    PanelFixture f(3);
    f.panel->toggle();
    ASSERT_TRUE(TestWait::until([&] { return f.panel->displayedCount() == 3; }));
    f.panel->showTranscriptPreview(f.panel->results().front(), 0);
    TranscriptPreview* preview = f.panel->transcriptPreview();
    ASSERT_TRUE(preview);
    // The field's parent is used for this check, so the preview must also keep clear of the chrome
    // around the field.
    QWidget* chrome = f.panel->searchField()->parentWidget();
    const QRect fieldOnScreen(chrome->mapToGlobal(QPoint(0, 0)), chrome->size());
    const QRect cardOnScreen(f.panel->collectionView()->viewport()->mapToGlobal(
                                 f.panel->collectionView()->cardRect(f.panel->model()->index(0)).topLeft()),
        f.panel->collectionView()->cardRect(f.panel->model()->index(0)).size());
    EXPECT_FALSE(preview->geometry().intersects(fieldOnScreen));
    EXPECT_FALSE(preview->geometry().intersects(cardOnScreen));
    preview->close();
}

// The title comes from the text's first heading. The meta line gives the card number, the creation
// time and the raw length: "# Meeting Notes\n## Actions\n- **ship** it" is 15 + 1 + 10 + 1 + 13 =
// 40 characters.
TEST(SearchPanel, PreviewShowsTitleMetaLineNotesAndCopies)
{
    // A fixed English locale makes the date and time format predictable. It is reset to C at the
    // end of the test.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PanelFixture f;
    FakePasteboard pasteboard;
    f.panel->toggle();
    ClipRecord notes;
    notes.textContent = QStringLiteral("# Meeting Notes\n## Actions\n- **ship** it");
    notes.sourceApp = QStringLiteral("Editor");
    notes.createdAt = 1'700'000'000;
    f.panel->showTranscriptPreview(notes, std::nullopt);
    TranscriptPreview* preview = f.panel->transcriptPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->title(), QStringLiteral("Meeting Notes"));
    EXPECT_TRUE(preview->metaLine().startsWith(QStringLiteral("#0  \u2022  "))) << preview->metaLine().toStdString();
    EXPECT_TRUE(preview->metaLine().endsWith(QStringLiteral("  \u2022  40 characters")));
    // The date in the medium style ("Nov 14, 2023"), then the short time.
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    EXPECT_TRUE(preview->metaLine().contains(created.toString(QStringLiteral("MMM d, yyyy ")) + QLocale().toString(created.time(), QLocale::ShortFormat)))
        << preview->metaLine().toStdString();
    EXPECT_FALSE(preview->textView()->toPlainText().contains(QLatin1String("**")));

    // Copy copies the raw Markdown, not the rendered text. After copiedResetSeconds on the fake
    // clock the button reads "Copy" again, and the panel stays open.
    preview->copyButton()->click();
    preview->copyButton()->click();
    EXPECT_EQ(pasteboard.text(PasteboardType::string), *notes.textContent);
    EXPECT_EQ(preview->copyButton()->text(), QStringLiteral("Copied"));
    f.clock.advance(SearchPanelController::copiedResetSeconds);
    EXPECT_EQ(preview->copyButton()->text(), QStringLiteral("Copy"));
    EXPECT_TRUE(f.panel->window()->isVisible());

    ClipRecord empty;
    empty.textContent = QString();
    // A record with an empty text opens no preview, so the one already open stays as it is.
    f.panel->showTranscriptPreview(empty, std::nullopt);
    EXPECT_EQ(f.panel->transcriptPreview(), preview) << "an empty record opens no preview";
    // Only web links are opened. A file URL and a javascript URL are both refused.
    EXPECT_FALSE(TranscriptPreview::openLinkIfWeb(QUrl(QStringLiteral("file:///etc/passwd"))));
    EXPECT_FALSE(TranscriptPreview::openLinkIfWeb(QUrl(QStringLiteral("javascript:alert(1)"))));
    QLocale::setDefault(QLocale::c());
}

// Dragging pans the row and stops at each end. Movement too slow for momentum leaves the row where
// the drag ended, while a fast release flings it onward.
TEST(SearchPanel, DraggingTheRowStopsAtItsEndsAndOnlyAFlingMovesOn)
{
    PanelFixture f(20);
    f.show(20);
    QWidget* viewport = f.panel->collectionView()->viewport();
    QScrollBar* hbar = f.hbar();
    ASSERT_GT(hbar->maximum(), 0);
    ulong time = 1000;
    // Each event carries its own timestamp, advanced by the given step, so the panel reads drag
    // speed from these fake times and not from real time.
    auto send = [&](QEvent::Type type, QPoint pos, ulong step) {
        time += step;
        QMouseEvent event(type, QPointF(pos), viewport->mapToGlobal(QPointF(pos)), Qt::LeftButton,
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        event.setTimestamp(time);
        QApplication::sendEvent(viewport, &event);
    };
    const QPoint start(300, 100);
    send(QEvent::MouseButtonPress, start, 0);
    send(QEvent::MouseMove, start + QPoint(400, 0), 50); // beyond the start of the row
    EXPECT_EQ(hbar->value(), 0);
    send(QEvent::MouseMove, start - QPoint(100'000, 0), 50); // beyond its end
    EXPECT_EQ(hbar->value(), hbar->maximum());
    send(QEvent::MouseMove, start - QPoint(600, 0), 100);
    const int held = hbar->value();
    // One pixel over 1000 ms is about 1 px/s. Releasing here adds no momentum, so the row ends
    // exactly 1 px past the held value.
    send(QEvent::MouseMove, start - QPoint(601, 0), 1000); // about 1 px/s: no momentum
    send(QEvent::MouseButtonRelease, start - QPoint(601, 0), 10);
    TestWait::spin(2 * int(SearchPanelController::panMomentumDuration * 1000));
    EXPECT_EQ(hbar->value(), held + 1);
    EXPECT_FALSE(f.panel->transcriptPreview()) << "a drag is not a click";

    send(QEvent::MouseButtonPress, start, 0);
    // 100 px in 20 ms is about 5,000 px/s toward the start. After release, momentum must carry the
    // row more than 50 px beyond the 100 px dragged.
    send(QEvent::MouseMove, start + QPoint(100, 0), 20); // a fling back towards the start
    send(QEvent::MouseButtonRelease, start + QPoint(100, 0), 5);
    EXPECT_TRUE(TestWait::until([&] { return hbar->value() < held + 1 - 100 - 50; }));

    // The overlay scroller shows while the row scrolls and fades out 0.8 s after the last scroll.
    TestWait::spin(2 * int(SearchPanelController::panMomentumDuration * 1000)); // the fling ends
    EXPECT_TRUE(f.panel->overlayScroller()->isVisible());
    // The overlay scroller's hide delay runs on the fake clock. It stays visible until the full
    // delay has passed since the last scroll.
    f.clock.advance(SearchPanelController::scrollerIdleHideDelay - 0.01);
    TestWait::spin(250);
    EXPECT_TRUE(f.panel->overlayScroller()->isVisible());
    f.clock.advance(0.01);
    EXPECT_TRUE(TestWait::until([&] { return !f.panel->overlayScroller()->isVisible(); }));
}

// The processing card's animation timer runs on the fake clock and exists only while the panel is
// visible and the card is in the row.
TEST(SearchPanel, TheProcessingCardAnimatesOnlyWhileItIsOnTheScreen)
{
    PanelFixture f(2);
    f.show(2);
    const int timers = f.clock.pendingTimers();
    f.panel->updateProcessingCard(true);
    EXPECT_EQ(f.clock.pendingTimers(), timers + 1);
    EXPECT_EQ(f.panel->model()->rowCount(), 3);
    // pasteAndHide hides without a fade, which must stop the card's timer at once.
    f.panel->pasteAndHide(*f.panel->clipRecord(1), PasteMode::plain); // off the screen at once
    EXPECT_EQ(f.clock.pendingTimers(), timers);
    // Showing asks the coordinator again: it is not transcribing, so the card is gone.
    f.panel->toggle();
    EXPECT_EQ(f.panel->model()->processingOffset(), 0);
    EXPECT_EQ(f.clock.pendingTimers(), timers);
    f.panel->updateProcessingCard(true);
    EXPECT_EQ(f.clock.pendingTimers(), timers + 1);
    // Hiding through the fade stops the timer only once the fade has finished.
    f.panel->toggle();
    QPropertyAnimation* fade = f.panel->panelWindow()->fadeAnimation();
    fade->setCurrentTime(fade->duration());
    EXPECT_EQ(f.clock.pendingTimers(), timers);
}

// When the processing card appears at row 0, every record moves one row right, and the selection
// moves with its record from row 1 to row 2.
TEST(SearchPanel, TheProcessingCardAppearingKeepsTheSelectionOnItsRecord)
{
    PanelFixture f(3);
    f.show(3);
    f.panel->moveSelectionRight();
    ASSERT_EQ(f.panel->selectedItem(), 1);
    const QString selected = *f.panel->clipRecord(1)->textContent;

    f.panel->updateProcessingCard(true);
    ASSERT_EQ(f.panel->selectedItem(), 2);
    EXPECT_EQ(f.panel->clipRecord(2)->textContent, selected);
    // Return opens the preview of the still-selected record. It does not treat the processing card
    // as selected, and it does not hide the panel.
    f.panel->confirmSelection(); // Return previews the record instead of closing the panel
    EXPECT_TRUE(f.panel->panelWindow()->isVisible());
    EXPECT_TRUE(f.panel->transcriptPreview());
}
