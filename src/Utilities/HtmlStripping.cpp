#include "Utilities/HtmlStripping.h"

#include <QRegularExpression>

QString strippingHTMLTags(const QString& html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString s = html;
    s.remove(tag);
    s.replace(QLatin1String("&lt;"), QLatin1String("<"));
    s.replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&quot;"), QLatin1String("\""));
    s.replace(QLatin1String("&#39;"), QLatin1String("'"));
    s.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    s.replace(QLatin1String("&#160;"), QLatin1String(" "));
    // Last, so that an escaped entity ("&amp;lt;") decodes once, to "&lt;".
    s.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return s.trimmed();
}
