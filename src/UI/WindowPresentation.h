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
// Returns to the tray-only policy whenever the window closes.
void returnToAccessoryOnClose(QWidget* window);
// Closes the window on Escape.
void closeOnEscape(QWidget* window);

// Puts content into window through a frameless scroll area that fills it. A fixed window shows
// content at exactly designSize; a resizable one lets content grow with it and never shrink below
// designSize. Where the screen has less room, presentCentred shrinks the window to it and content
// scrolls. Returns the scroll area.
QScrollArea* holdContent(QWidget* window, QWidget* content, QSize designSize, bool resizable);

} // namespace WindowPresentation
