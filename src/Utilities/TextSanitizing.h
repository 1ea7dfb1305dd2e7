#pragma once

#include <QString>

// Text from the service with the characters removed that can act on their own where it is pasted
// or shown: control characters other than tab and line feed (C0, DEL, C1), the bidirectional
// embedding, override and isolate characters (U+202A-U+202E, U+2066-U+2069) and the byte order
// mark U+FEFF. Returns the text unchanged (no copy) when it holds none of them.
QString removingUnsafeCharacters(const QString& text);
