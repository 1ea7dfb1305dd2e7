#pragma once

#include <QSize>

class QScrollArea;
class QWidget;

// How the program's regular windows appear: centred, in front, with the regular activation policy,
// and never larger than the screen's available area.
namespace WindowPresentation {

// Brings the window up centred in the primary screen's available area and sized to fit in it:
// shown, un-minimised, raised and active.
void presentCentred(QWidget* window);
// Sizes the window to fit, frame included, in the free area of the screen it opens on (its
// minimum size too) and centres it there, without showing it.
void fitCentred(QWidget* window);
// Returns to the tray-only policy whenever the window closes.
void returnToAccessoryOnClose(QWidget* window);
// Closes the window on Escape.
void closeOnEscape(QWidget* window);

// Puts content into window through a frameless scroll area that fills it. A fixed window shows
// content at designSize, or larger where its content asks for more; a resizable one lets content
// grow with it and never shrink below designSize. Where the screen has less room, presentCentred
// shrinks the window to it: content follows it down to leastSize (designSize when not given) and
// scrolls below that. While the window is shown, it is fitted again whenever its content's layout
// changes: it grows to what the content asks for within the screen, and a fixed window goes back
// down to it. Returns the scroll area.
QScrollArea* holdContent(QWidget* window, QWidget* content, QSize designSize, bool resizable, QSize leastSize = {});

} // namespace WindowPresentation
