#include "Utilities/HtmlStripping.h"

#include <QRegularExpression>

QString strippingHTMLTags(const QString& html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString s = html;
    s.remove(tag);
    // The ampersand first, so that "&amp;lt;" strips to "<" as the stored rows' migration does.
    s.replace(QLatin1String("&amp;"), QLatin1String("&"));
    s.replace(QLatin1String("&lt;"), QLatin1String("<"));
    s.replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&quot;"), QLatin1String("\""));
    s.replace(QLatin1String("&#39;"), QLatin1String("'"));
    s.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    s.replace(QLatin1String("&#160;"), QLatin1String(" "));
    return s.trimmed();
}
