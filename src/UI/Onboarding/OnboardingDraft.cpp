/*
 * Turns the wizard's answers into what the rest of the program uses: the role's title, or the
 * trimmed custom text for the "other" role, and skill lists merged from chips and typed text.
 * Trimming and splitting both treat the Unicode line breaks as breaks, next to commas.
 */
#include "UI/Onboarding/OnboardingDraft.h"

#include "UI/Onboarding/OnboardingCatalog.h"

#include <QSet>

namespace {

// Counts LF, VT, FF, CR, NEL and the line and paragraph separators as breaks, whether or not
// QChar::isSpace already does.
bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// White space and line breaks off both ends.
QString trimmedText(const QString& s)
{
    qsizetype b = 0, e = s.size();
    auto blank = [](QChar c) { return c.isSpace() || isLineBreak(c); };
    while (b < e && blank(s.at(b)))
        ++b;
    while (e > b && blank(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

} // namespace

QString OnboardingDraft::targetRole() const
{
    if (!roleID)
        return {};
    const auto role = OnboardingCatalog::role(*roleID);
    if (!role)
        return {};
    if (role->id == QLatin1String("other"))
        return trimmedText(customRole);
    return role->title;
}

QStringList OnboardingDraft::merge(const QStringList& selected, const QString& freeText)
{
    QStringList pieces;
    QString current;
    // Each comma or break ends a piece, so "a,,b" gives "a", "" and "b"; the empty piece is
    // dropped after trimming below.
    for (QChar c : freeText) {
        if (c == QLatin1Char(',') || isLineBreak(c)) {
            pieces << current;
            current.clear();
        } else {
            current += c;
        }
    }
    pieces << current;

    QStringList out;
    QSet<QString> seen;
    auto keep = [&](const QString& entry) {
        const QString key = entry.toLower();
        if (seen.contains(key))
            return;
        seen.insert(key);
        out << entry;
    };
    for (const QString& s : selected)
        keep(s);
    for (const QString& p : pieces) {
        const QString t = trimmedText(p);
        if (!t.isEmpty())
            keep(t);
    }
    return out;
}
