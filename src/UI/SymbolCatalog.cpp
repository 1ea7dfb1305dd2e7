/*
 * Maps symbol names to SVG files under the symbols resource prefix, renders one into a square
 * tinted image, and wraps that rendering in a QIcon engine that redraws at whatever size and
 * device pixel ratio it is painted at. contains() guards both public renderers: image() and icon()
 * return null for names that resourcePath() rejects or whose file is absent. The engine keeps only
 * the name and tint and renders afresh on each paint.
 */
#include "UI/SymbolCatalog.h"

#include "UI/ImageEffects.h"

#include <QDir>
#include <QFile>
#include <QIconEngine>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcSymbols, "SymbolCatalog")

namespace {

const QString kPrefix = QStringLiteral(":/symbols/");
const QString kSuffix = QStringLiteral(".svg");

class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor tint)
        : m_name(std::move(name))
        , m_tint(std::move(tint))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Renders in device pixels so high-DPI screens get a sharp image; a 16×24 rect at ratio 2
        // gives a 32-pixel square.
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = int(std::min(rect.width(), rect.height()) * dpr);
        QImage img = render(side, mode);
        if (img.isNull())
            return;
        // Converts back to logical size and centres the square in the rect, since the rect need
        // not be square.
        const QSizeF logical(img.width() / dpr, img.height() / dpr);
        const QPointF origin(rect.x() + (rect.width() - logical.width()) / 2.0,
            rect.y() + (rect.height() - logical.height()) / 2.0);
        painter->drawImage(QRectF(origin, logical), img);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        // Starts transparent so the areas the symbol leaves empty stay see-through.
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new SymbolIconEngine(m_name, m_tint); }
    QString key() const override { return QStringLiteral("brinvo-symbol"); }
    QString iconName() override { return m_name; }
    // Checked against the resource on each call rather than fixed at construction.
    bool isNull() override { return !SymbolCatalog::contains(m_name); }

private:
    QImage render(int side, QIcon::Mode mode) const
    {
        QColor tint = m_tint;
        // The disabled mode keeps the hue and scales the tint's alpha to 40 %, so a tint already
        // at 50 % alpha ends at 20 %.
        if (mode == QIcon::Disabled)
            tint.setAlphaF(tint.alphaF() * 0.4f);
        return SymbolCatalog::image(m_name, side, tint);
    }

    QString m_name;
    QColor m_tint;
};

} // namespace

QString SymbolCatalog::resourcePath(const QString& name)
{
    // Rejects empty names, either path separator and a leading dot, so a name maps only to a file
    // directly under the prefix.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.startsWith(QLatin1Char('.')))
        return {};
    return kPrefix + name + kSuffix;
}

bool SymbolCatalog::contains(const QString& name)
{
    const QString path = resourcePath(name);
    return !path.isEmpty() && QFile::exists(path);
}

QStringList SymbolCatalog::names()
{
    QStringList out;
    // Lists only .svg files directly under the prefix, sorted by name, and strips the suffix to
    // give the names.
    const QStringList files = QDir(kPrefix).entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name);
    for (const QString& f : files)
        out << f.chopped(kSuffix.size());
    return out;
}

QImage SymbolCatalog::image(const QString& name, int pixelSize, const QColor& tint)
{
    if (pixelSize < 1 || !contains(name))
        return {};
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid()) {
        qCWarning(lcSymbols) << "symbol cannot be drawn:" << name;
        return {};
    }
    // Prefers the view box for the artwork's proportions, falling back to the default size; with
    // neither there is nothing to fit.
    QSizeF art = renderer.viewBoxF().size();
    if (art.isEmpty())
        art = renderer.defaultSize();
    if (art.isEmpty())
        return {};
    // Keeps the aspect ratio and centres the result: a 24×12 view box at pixelSize 32 fills a
    // 32×16 rect placed at y 8.
    const QSizeF fitted = art.scaled(QSizeF(pixelSize, pixelSize), Qt::KeepAspectRatio);
    const QRectF target(QPointF((pixelSize - fitted.width()) / 2.0, (pixelSize - fitted.height()) / 2.0), fitted);

    QImage artwork(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    artwork.fill(Qt::transparent);
    {
        // The painter is scoped so that it ends before the image is handed on to be tinted.
        QPainter p(&artwork);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, target);
    }
    return ImageEffects::tinted(artwork, tint);
}

QIcon SymbolCatalog::icon(const QString& name, const QColor& tint)
{
    if (!contains(name))
        return {};
    return QIcon(new SymbolIconEngine(name, tint));
}
