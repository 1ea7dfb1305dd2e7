#pragma once

#include "DesktopProbe.h"
#include "TestWait.h"

#include <QApplication>
#include <QList>
#include <QWidget>

#include <functional>

// Presses Tab (a real key press) until the focus comes round again or leaves within; every control
// it reached, in order, each handed to reached (with its place) while it held the focus.
inline QList<QWidget*> tabRound(QWidget* within, const std::function<void(QWidget*, int)>& reached = {})
{
    QList<QWidget*> stops;
    for (int i = 0; i < 40; ++i) {
        QWidget* before = QApplication::focusWidget();
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Tab") });
        if (!TestWait::until([&] { return QApplication::focusWidget() && QApplication::focusWidget() != before; }, 3000))
            break;
        QWidget* now = QApplication::focusWidget();
        if (stops.contains(now) || !within->isAncestorOf(now))
            break;
        if (reached)
            reached(now, int(stops.size()));
        stops.append(now);
    }
    return stops;
}
