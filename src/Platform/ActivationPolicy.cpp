/*
 * Both calls are empty: neither the policy nor the activation request changes anything.
 */
#include "Platform/ActivationPolicy.h"

namespace ActivationPolicy {

void set(Policy)
{
}

void activateIgnoringOtherApps()
{
}

} // namespace ActivationPolicy
