/*
 * Checks the prompt catalogue. The shipped JSON resource must decode and fill every group the code
 * reads. decode and loadFailure must reject a catalogue with a missing or mistyped member, and
 * their error must name that member by its dotted path. shippedCatalogue reads the resource, and
 * edited derives a copy with one member changed or dropped, so each case differs from the shipped
 * document in exactly one place.
 */
#include <gtest/gtest.h>

#include "Utilities/Prompts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

namespace {

// Yields an empty object when the resource can't be opened or isn't a JSON object. The EXPECT
// records an open failure without ending the test.
QJsonObject shippedCatalogue()
{
    QFile file(QString::fromLatin1(Prompts::resourcePath));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Sets root[group][member] (or removes it when value is undefined).
QJsonObject edited(QJsonObject root, const QString& group, const QString& member, const QJsonValue& value)
{
    // QJsonObject is a value type, so the group is edited as a copy and must be written back with
    // insert below. A group that doesn't exist starts as an empty object.
    QJsonObject g = root.value(group).toObject();
    // QJsonValue::Undefined is the removal marker, so an explicit JSON null would still be
    // inserted as a value.
    if (value.isUndefined())
        g.remove(member);
    else
        g.insert(member, value);
    root.insert(group, g);
    return root;
}

} // namespace

TEST(Prompts, ShippedCatalogueDecodes)
{
    EXPECT_EQ(Prompts::loadFailure(QString::fromLatin1(Prompts::resourcePath)), std::nullopt);
    const Prompts& p = Prompts::shared();
    EXPECT_FALSE(p.aiAssist.system.isEmpty());
    EXPECT_FALSE(p.aiAssist.transcriptFraming.isEmpty());
    EXPECT_FALSE(p.aiAssist.defaultUserPrefix.isEmpty());
    EXPECT_FALSE(p.transcriptionSummarisation.defaultPrompt.isEmpty());
    EXPECT_FALSE(p.rag.summaryFallbackError.isEmpty());
    EXPECT_FALSE(p.searchTools.filterByContentType.parameters.empty());
    // shared() hands out a single instance: a second call yields the same address.
    EXPECT_EQ(&Prompts::shared(), &p);
}

TEST(Prompts, DecodingRules)
{
    const QJsonObject shipped = shippedCatalogue();
    QJsonObject tool = shipped.value("searchTools").toObject().value("filterByTags").toObject();
    QJsonObject badParams = tool;
    badParams.insert("parameters", QJsonObject { { "tags", 3 } });
    QJsonObject withExtra = shipped;
    withExtra.insert("somethingNew", QJsonArray { 1, 2 });

    // Each row is one document for decode, with whether it must decode and a fragment its error
    // must contain. Unknown members are accepted, while a missing or retyped member, a missing
    // group, broken JSON or a non-object is rejected.
    const struct {
        const char* label;
        QByteArray document;
        bool decodes;
        const char* errorPart;
    } cases[] = {
        { "shipped", QJsonDocument(shipped).toJson(), true, "" },
        { "extra top-level member", QJsonDocument(withExtra).toJson(), true, "" },
        { "extra group member", QJsonDocument(edited(shipped, "rag", "later", "x")).toJson(), true, "" },
        { "unread member missing", QJsonDocument(edited(shipped, "rag", "summaryFallbackError", QJsonValue::Undefined)).toJson(),
            false, "rag.summaryFallbackError" },
        { "member of another type", QJsonDocument(edited(shipped, "aiAssist", "system", 5)).toJson(), false, "aiAssist.system" },
        { "parameter value a number", QJsonDocument(edited(shipped, "searchTools", "filterByTags", badParams)).toJson(),
            false, "searchTools.filterByTags.parameters.tags" },
        { "group missing", [&] { QJsonObject o = shipped; o.remove("imageDescriber"); return QJsonDocument(o).toJson(); }(),
            false, "imageDescriber" },
        { "not JSON", "{\"rag\": ", false, "invalid JSON" },
        { "not an object", "[]", false, "not an object" },
    };
    for (const auto& c : cases) {
        // error starts empty for every row, so a message left by an earlier case can't satisfy
        // this row's check.
        QString error;
        const auto decoded = Prompts::decode(c.document, &error);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.label;
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << c.label << ": " << error.toStdString();
    }
}

TEST(Prompts, FatalMessages)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("Prompts.json");
    // A file that isn't there gets a fixed message that names no path.
    EXPECT_EQ(Prompts::loadFailure(missing), QStringLiteral("Prompts.json not found in any bundle — check the Resources folder."));

    QFile file(missing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Writes the shipped catalogue minus one required member to the same path, so the second call
    // gets past the existence check to the decode step.
    file.write(QJsonDocument(edited(shippedCatalogue(), "rag", "summaryFallbackError", QJsonValue::Undefined)).toJson());
    file.close();
    const auto failure = Prompts::loadFailure(missing);
    ASSERT_TRUE(failure.has_value());
    // A decode failure gives the full path after a fixed prefix, followed by the decoder's own
    // message.
    EXPECT_TRUE(failure->startsWith(QStringLiteral("Prompts.json found at ") + missing + " but failed to decode: "))
        << failure->toStdString();
    EXPECT_TRUE(failure->contains("rag.summaryFallbackError"));
}
