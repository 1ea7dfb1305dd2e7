#pragma once

#include "Foundation/Clock.h"

#include <QString>

#include <optional>

class QWidget;

// The wizard's Ready screen. It tells what became of the interview profile sent from the CV step:
// still being saved (with a spinner), saved, or not saved with the reason.
namespace OnboardingReadyScreen {

enum class Profile { saving, saved, notSaved };
// Where the upload stands: running, or failed with a kept reason, or neither (saved).
Profile profileState(bool uploading, const std::optional<QString>& failure);

// The screen for the state; role is the target role (may be empty), reason the failure's.
QWidget* build(Profile state, const QString& role, const QString& reason, Clock& clock);

// The screen's heading accent and body for the state, as shown.
QString titleAccent(Profile state);
QString bodyText(Profile state, const QString& role, const QString& reason);

} // namespace OnboardingReadyScreen
