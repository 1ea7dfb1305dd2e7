#pragma once

#include "Foundation/Clock.h"

#include <QString>

#include <optional>

class QWidget;

// The wizard's Ready screen. It tells what became of the interview profile sent from the CV step:
// still being saved (with a spinner), saved, not saved with the reason and its answers kept, or
// not saved with nothing kept (the answers went with another account's sign-in).
namespace OnboardingReadyScreen {

enum class Profile { saving, saved, notSaved, missing };
// Where the upload stands: running; failed with a kept reason; taken by the service (saved);
// none of these.
Profile profileState(bool uploading, bool saved, const std::optional<QString>& failure);

// The screen for the state; role is the target role (may be empty), reason the failure's.
QWidget* build(Profile state, const QString& role, const QString& reason, Clock& clock);

// The screen's heading accent and body for the state, as shown.
QString titleAccent(Profile state);
QString bodyText(Profile state, const QString& role, const QString& reason);

} // namespace OnboardingReadyScreen
