#pragma once

#include <QString>

// One message handler for the process: every message becomes a single line, written to stderr and
// to syslog (the journal). Bearer credentials that slip into a message are masked.
namespace Logging {

void install();

// The line a message becomes: "<category>: <text>" with line breaks folded and credentials masked
// (the default category is left out).
QString formatLine(const char* category, const QString& message);

// Masks "Bearer <token>" and "token=<value>" forms.
QString redact(const QString& text);

} // namespace Logging
