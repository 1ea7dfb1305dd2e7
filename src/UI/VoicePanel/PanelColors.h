#pragma once

#include <QColor>
#include <QString>

// The desktop's named accent colours as the recording panel draws them on its dark material:
// fixed values, one place.
namespace PanelColors {

inline QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}
inline QColor white(double alpha) { return withAlpha(QColor(255, 255, 255), alpha); }

inline QColor red() { return QColor(255, 69, 58); }
inline QColor yellow() { return QColor(255, 214, 10); }
inline QColor green() { return QColor(48, 209, 88); }
inline QColor blue() { return QColor(10, 132, 255); }
inline QColor teal() { return QColor(64, 200, 224); }
// The accent of filled controls (the primary pills).
inline QColor accent() { return blue(); }

// The fixed greys of the panel's own surfaces: the control bar, and its popups (the microphone
// list, the transcript popover).
inline QColor controlBar() { return QColor(31, 31, 31); }
inline QColor popup() { return QColor(38, 38, 38); }

// The colour as a style sheet writes it.
inline QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

} // namespace PanelColors
