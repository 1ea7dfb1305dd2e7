/*
 * Table test for plainTextFromRTF: each RTF byte string maps to its expected text, or to nullopt
 * when the input isn't an RTF group or its braces don't balance.
 */
#include "Utilities/RtfPlainText.h"

#include <gtest/gtest.h>

TEST(RtfPlainText, ReducesDocumentsToTheirCharacters)
{
    struct Case {
        QByteArray rtf;
        std::optional<QString> text;
    } cases[] = {
        { "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red255\\green0\\blue0;}\\f0\\fs24 Hello \\b World\\b0\\par Next}",
            QStringLiteral("Hello World\nNext") },
        { "{\\rtf1 caf\\'e9 \\u8364?\\tab x\\line y}", QString::fromUtf8("café €\tx\ny") },
        { "{\\rtf1 a\\{b\\}c\\\\d{\\*\\generator Writer;}e}", QStringLiteral("a{b}c\\de") },
        { "{\\rtf1\\uc2 \\u20320??ok}", QString::fromUtf8("你ok") },
        { "{\\rtf1 {\\pict\\pngblip 89504e47}text}", QStringLiteral("text") },
        { "plain words", std::nullopt },
        { "{\\rtf1 unbalanced", std::nullopt },
        { "{\\rtf1 x}}", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(plainTextFromRTF(c.rtf), c.text) << c.rtf.constData();
}
