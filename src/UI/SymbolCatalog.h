#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>

// The program's vector symbols. A symbol name maps to the resource ":/symbols/<name>.svg"
// (Resources/symbols/<name>.svg); adding a symbol means adding its SVG file. Symbols are drawn
// monochrome and tinted on use.
class SymbolCatalog {
public:
    // The resource path of a symbol name ("" for a name that cannot be one).
    static QString resourcePath(const QString& name);
    static bool contains(const QString& name);
    // Every symbol name that has a file, sorted.
    static QStringList names();

    // The symbol fitted (aspect kept, centred) into a square of pixelSize pixels, every visible
    // pixel in tint. Null for an unknown name, a broken file or a size below 1.
    static QImage image(const QString& name, int pixelSize, const QColor& tint);
    // The same at any size the icon is asked for; the disabled mode draws at 40 % opacity.
    // A null icon for an unknown name.
    static QIcon icon(const QString& name, const QColor& tint);
};
