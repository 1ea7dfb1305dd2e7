#pragma once

#include <functional>

// Stand-in for the main dispatch queue: work handed here runs on the GUI thread's event loop.
namespace MainThread {

bool isCurrent();

// Runs fn on the main thread after the current event has been handled (never inline).
void post(std::function<void()> fn);

// Runs fn on the main thread after ms milliseconds.
void after(int ms, std::function<void()> fn);

// Runs fn on the main thread and waits for it; runs inline when already there.
void sync(const std::function<void()>& fn);

} // namespace MainThread
