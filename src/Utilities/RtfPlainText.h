#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The plain characters of an RTF document: groups that are not body text (font and colour tables,
// style sheets, pictures, "\*" destinations) are skipped, \par and \line become line breaks, \tab a
// tab, \'hh and \uN are decoded. None when the bytes are not RTF or the groups do not balance.
std::optional<QString> plainTextFromRTF(const QByteArray& rtf);
