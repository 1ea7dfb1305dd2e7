/*
 * Tests for the panel's pill buttons and the prompt field. The first two tests build `PillButton`
 * widgets directly and check their size hints, the colour `currentFill()` reports while pressed,
 * and the fill alpha drawn when disabled. The last test sends single key events to
 * `CustomPromptTextView`, once with and once without `onSubmit` and `onCancel` set. It checks
 * which keys submit, which cancel, which break the line and which type.
 */
#include "UI/SymbolCatalog.h"
#include "UI/VoicePanel/CustomPromptTextView.h"
#include "UI/VoicePanel/PillButton.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

TEST(PillButton, PaddingWidensByTwiceItAndPressingDarkensTheFill)
{
    StyledText title;
    title.append(QStringLiteral(" Pick window"), panelFont(10, QFont::DemiBold), Qt::white);
    const QImage image = SymbolCatalog::image(QStringLiteral("paperclip"), 10, Qt::white);
    ASSERT_FALSE(image.isNull());

    PillButton plain;
    plain.setStyledTitle(title);
    plain.setImage(image);
    PillButton padded;
    padded.setStyledTitle(title);
    padded.setImage(image);
    padded.setHorizontalPadding(6);
    // Padding of 6 is added on both sides, so the width grows by 12, while the height stays 24
    // whatever the padding.
    EXPECT_EQ(padded.sizeHint().width(), plain.sizeHint().width() + 12);
    EXPECT_EQ(padded.sizeHint().height(), 24);
    PillButton noImage;
    noImage.setStyledTitle(title);
    EXPECT_GT(plain.sizeHint().width(), noImage.sizeHint().width()) << "the image takes room";
    PillButton missing;
    // An unknown symbol name gives a null image, and the pill then reports no image.
    missing.setImage(SymbolCatalog::image(QStringLiteral("no.such.symbol"), 10, Qt::white));
    EXPECT_TRUE(missing.image().isNull());

    padded.setFillColor(QColor(100, 200, 50, 128));
    EXPECT_EQ(padded.currentFill(), QColor(100, 200, 50, 128));
    padded.setDown(true);
    const QColor pressed = padded.currentFill();
    // The pressed fill scales each colour channel by 0.8, so 100, 200, 50 becomes 80, 160, 40, and
    // alpha stays 128.
    EXPECT_NEAR(pressed.red(), 80, 1);
    EXPECT_NEAR(pressed.green(), 160, 1);
    EXPECT_NEAR(pressed.blue(), 40, 1);
    EXPECT_EQ(pressed.alpha(), 128);
    padded.setDown(false);
    EXPECT_EQ(padded.currentFill(), QColor(100, 200, 50, 128));
}

TEST(PillButton, ADisabledPillFadesItsFillWithItsTitle)
{
    // Stop & Paste's fill; drawn on a clear image, the fill's opacity is what the panel shows through.
    PillButton pill;
    StyledText title;
    title.append(QStringLiteral("Stop & Paste"), panelFont(10, QFont::DemiBold), Qt::white);
    pill.setStyledTitle(title);
    pill.setFillColor(QColor(52, 199, 89, 217));
    pill.resize(120, 24);
    const auto fillAlpha = [&] {
        // The image starts fully transparent, so the alpha read back is what the pill's fill alone
        // put there.
        QImage image(pill.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        pill.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return qAlpha(image.pixel(pill.width() / 2, 3)); // above the title, inside the rounded box
    };
    const int enabled = fillAlpha();
    // The premultiplied format may round the alpha, hence the tolerance of 2 around the 217 that
    // was set.
    EXPECT_NEAR(enabled, 217, 2);
    pill.setEnabled(false);
    // Disabled, the fill must fall to at most 60% of its enabled alpha, for example 217 down to
    // about 130.
    EXPECT_LE(fillAlpha(), enabled * 0.6) << "a disabled pill keeps its full fill";
    pill.setEnabled(true);
    // Enabling again must restore exactly the alpha drawn before.
    EXPECT_EQ(fillAlpha(), enabled);
}

TEST(CustomPromptTextView, ReturnSendsEscapeCancelsShiftAndAltReturnBreakTheLine)
{
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int submits;
        int cancels;
        QString text; // what the field holds afterwards, starting from "hi"
    };
    const QString hi = QStringLiteral("hi");
    const std::vector<Case> cases {
        { "Return", Qt::Key_Return, Qt::NoModifier, 1, 0, hi },
        { "keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 1, 0, hi },
        { "Ctrl-Return still sends", Qt::Key_Return, Qt::ControlModifier, 1, 0, hi },
        { "Shift-Return", Qt::Key_Return, Qt::ShiftModifier, 0, 0, QStringLiteral("hi\n") },
        { "Alt-Return", Qt::Key_Return, Qt::AltModifier, 0, 0, QStringLiteral("hi\n") },
        { "Escape", Qt::Key_Escape, Qt::NoModifier, 0, 1, hi },
        { "Shift-Escape", Qt::Key_Escape, Qt::ShiftModifier, 0, 1, hi },
        { "a letter types", Qt::Key_A, Qt::NoModifier, 0, 0, QStringLiteral("hia") },
    };
    for (const Case& c : cases) {
        // Each key runs with and without callbacks. The expected text is the same both ways, so
        // Return and Escape never insert anything even when nothing handles them.
        for (const bool withCallbacks : { true, false }) {
            CustomPromptTextView view;
            int submits = 0, cancels = 0;
            if (withCallbacks) {
                view.onSubmit = [&] { ++submits; };
                view.onCancel = [&] { ++cancels; };
            }
            view.setPlainText(hi);
            // With the cursor after "hi", a typed letter or line break lands at the end, as the
            // expected texts assume.
            view.moveCursor(QTextCursor::End);
            // Only the letter carries event text. The other keys send empty text, so only the key
            // and its modifiers decide what happens.
            QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.key == Qt::Key_A ? QStringLiteral("a") : QString());
            QCoreApplication::sendEvent(&view, &event);
            EXPECT_EQ(view.toPlainText(), c.text) << c.name << (withCallbacks ? "" : " (no callbacks)");
            EXPECT_EQ(submits, withCallbacks ? c.submits : 0) << c.name;
            EXPECT_EQ(cancels, withCallbacks ? c.cancels : 0) << c.name;
        }
    }
}
