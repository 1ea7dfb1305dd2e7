/*
 * Tests three small utilities: SHA-256 digests as hex text, removal of HTML tags with entity
 * decoding, and build-variant values chosen from a bundle identifier. Only the exact production
 * identifier counts as production. Every other identifier gets the development folder, settings
 * suite and local service root.
 */
#include <gtest/gtest.h>

#include "Utilities/BuildVariant.h"
#include "Utilities/Hashing.h"
#include "Utilities/HtmlStripping.h"

TEST(Hashing, Sha256IsLowerCaseHex)
{
    EXPECT_EQ(Hashing::sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hashing::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // For non-ASCII input, only the digest's length of 64 and its lower-case form are checked.
    const QString h = Hashing::sha256(QStringLiteral("Grüße").toUtf8());
    EXPECT_EQ(h.size(), 64);
    EXPECT_EQ(h, h.toLower());
}

TEST(HtmlStripping, Table)
{
    // Upper-case names like "&AMP;" and the hex form "&#x41;" are left as written, so only the
    // lower-case named and decimal entities shown are decoded. Non-breaking spaces become plain
    // spaces, and input that is only whitespace and tags ends empty.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        { "<p>Hello <b>world</b></p>", "Hello world" },
        { "a<br>b", "ab" },
        { "&amp;lt;", "<" }, // the ampersand is decoded first
        { "&lt;b&gt; &quot;q&quot; &#39;s&#39;", "<b> \"q\" 's'" },
        { "Tom &amp; Jerry", "Tom & Jerry" },
        { "1 < 2 and more", "1 < 2 and more" },
        { "&AMP; &#x41; &LT;", "&AMP; &#x41; &LT;" },
        { "&nbsp;x&nbsp;&#160;y&#160;", "x  y" },
        { "  <div>\n <span></span>\t</div> ", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(strippingHTMLTags(c.in), c.out) << c.in.toStdString();
}

TEST(BuildVariant, ProductionOnlyForTheExactId)
{
    EXPECT_TRUE(BuildVariant::isProd("com.Veskel.Veskel"));
    // Ids differing only in letter case, by a suffix or by being empty all fall to the development
    // values.
    for (const QString id : { "com.veskel.veskel", "com.Veskel.Veskel.dev", "" }) {
        EXPECT_FALSE(BuildVariant::isProd(id));
        EXPECT_EQ(BuildVariant::dataFolderName(id), "Veskel-Dev");
        EXPECT_EQ(BuildVariant::settingsSuiteName(id), "com.veskel.settings.dev");
        EXPECT_EQ(BuildVariant::defaultServiceRoot(id), "http://localhost:8793");
    }
    EXPECT_EQ(BuildVariant::dataFolderName("com.Veskel.Veskel"), "Veskel");
    EXPECT_EQ(BuildVariant::settingsSuiteName("com.Veskel.Veskel"), "com.veskel.settings");
    EXPECT_TRUE(BuildVariant::defaultServiceRoot("com.Veskel.Veskel").startsWith("https://"));
    EXPECT_FALSE(BuildVariant::isProd()) << "tests run as a development build";
}
