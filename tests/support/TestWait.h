#pragma once

#include <functional>

namespace TestWait {

// Spins the calling thread's event loop until pred holds or timeoutMs pass; answers pred().
bool until(const std::function<bool()>& pred, int timeoutMs = 5000);

// Spins the event loop for ms milliseconds.
void spin(int ms);

} // namespace TestWait
