/*
 * Checks removingUnsafeCharacters against a table of inputs and expected outputs. Control
 * characters other than tab and newline are dropped, and so are bidirectional embedding, override
 * and isolate marks and byte order marks. Other text is kept, including nearby format characters
 * and non-BMP characters, and an input made only of unsafe characters becomes a null QString.
 */
#include <gtest/gtest.h>

#include "Utilities/TextSanitizing.h"

TEST(TextSanitizing, RemovesControlBidiAndByteOrderCharacters)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        { u"plain words, tab\tand\nline"_qs, u"plain words, tab\tand\nline"_qs },
        { u"bell\u0007 nul"_qs + QChar(0) + u"x etx\u0003 bs\u0008 del\u007F cr\r\n"_qs, u"bell nulx etx bs del cr\n"_qs },
        { u"\u001B[31mred\u001B[0m"_qs, u"[31mred[0m"_qs },
        { u"csi\u009B1m nel\u0085 c1\u0080\u009F"_qs, u"csi1m nel c1"_qs },
        { u"gnp\u202E.exe"_qs, u"gnp.exe"_qs },
        { u"\u202A\u202B\u202C\u202D\u202E|\u2066\u2067\u2068\u2069|"_qs, u"||"_qs },
        { u"\uFEFFstart and\uFEFF middle"_qs, u"start and middle"_qs },
        { u"kept: \u200F\u2028 é 日本 \U0001F600 \u2065\u206A"_qs, u"kept: \u200F\u2028 é 日本 \U0001F600 \u2065\u206A"_qs },
        { u"\u0001\u202E\uFEFF"_qs, QString() },
        { QString(), QString() },
    };
    // A failing row prints its input, so the bad case can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(removingUnsafeCharacters(c.in), c.out) << c.in.toStdString();
}
