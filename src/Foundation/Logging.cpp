/*
 * Installs, only once, a Qt message handler that turns each message into one redacted line. The
 * line goes to stderr and to syslog under one mutex, and a fatal message aborts after it is
 * written.
 */
#include "Foundation/Logging.h"

#include <QRegularExpression>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace Logging {

QString redact(const QString& text)
{
    // Never destroyed: a thread may log while the process exits.
    static const auto* bearer = new QRegularExpression(QStringLiteral("(Bearer\\s+)[A-Za-z0-9._~+/=-]+"),
        QRegularExpression::CaseInsensitiveOption);
    static const auto* param = new QRegularExpression(QStringLiteral("((?:token|secret|client_secret)=)[^&\\s]+"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // "Authorization: Bearer abc.def" becomes "Authorization: Bearer <redacted>"; the captured
    // prefix is kept.
    out.replace(*bearer, QStringLiteral("\\1<redacted>"));
    // "?token=xyz&a=1" becomes "?token=<redacted>&a=1", because the value stops at the next '&' or
    // whitespace.
    out.replace(*param, QStringLiteral("\\1<redacted>"));
    return out;
}

QString formatLine(const char* category, const QString& message)
{
    QString text = redact(message);
    // CRLF is folded first, so it becomes one space rather than two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    // A null, empty or "default" category gives the bare text.
    if (category && *category && std::strcmp(category, "default") != 0)
        return QString::fromUtf8(category) + QLatin1String(": ") + text;
    return text;
}

namespace {

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return LOG_DEBUG;
    case QtInfoMsg: return LOG_INFO;
    case QtWarningMsg: return LOG_WARNING;
    case QtCriticalMsg: return LOG_ERR;
    case QtFatalMsg: return LOG_CRIT;
    }
    // Reached only for a value outside the listed message types.
    return LOG_NOTICE;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    static auto* mutex = new std::mutex; // never destroyed, as above
    const QByteArray line = formatLine(context.category, message).toUtf8();
    {
        // Keeps the stderr and syslog lines of concurrent threads from interleaving.
        std::lock_guard lock(*mutex);
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
        syslog(syslogPriority(type), "%s", line.constData());
    }
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void install()
{
    static std::once_flag once;
    // call_once makes a later install() a no-op rather than a second openlog.
    std::call_once(once, [] {
        openlog("brinvo", LOG_PID, LOG_USER);
        qInstallMessageHandler(handler);
    });
}

} // namespace Logging
