// Runs the event loop until a condition holds, for tests.
#pragma once

#include <chrono>
#include <functional>

#include "platform/event_loop.h"

namespace qv::test {

// Turns the loop until `done` is true or `limitMs` of wall time have passed;
// returns `done()`. The limit only keeps a broken test from hanging; it is
// not a speed assertion.
bool waitFor(platform::EventLoop& loop, const std::function<bool()>& done, int limitMs = 5000);

// Turns the loop for about `ms` milliseconds.
void runFor(platform::EventLoop& loop, int ms);

}  // namespace qv::test
