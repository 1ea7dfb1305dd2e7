#pragma once

#include <QString>

// HTML to plain text: tags removed, a few entities decoded, ends trimmed. Used for the plain
// flavour of HTML records and by the database migration that cleans stored HTML rows.
QString strippingHTMLTags(const QString& html);
