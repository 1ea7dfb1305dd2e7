#pragma once

class QAbstractButton;

namespace ButtonFocus {

// Disables a button that may hold the keyboard focus. Qt would hand the focus on to the next
// control, often a text the user did not choose, where the next keys would type; instead it waits
// on the button's window and comes back to the button once it is enabled again, unless the user
// put it elsewhere meanwhile.
void disable(QAbstractButton* button);

} // namespace ButtonFocus
