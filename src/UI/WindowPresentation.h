#pragma once

class QWidget;

// How the program's regular windows appear: centred, in front, with the regular activation policy.
namespace WindowPresentation {

void presentCentred(QWidget* window);
// Returns to the tray-only policy whenever the window closes.
void returnToAccessoryOnClose(QWidget* window);

} // namespace WindowPresentation
