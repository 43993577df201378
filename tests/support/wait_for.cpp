#include "support/wait_for.h"

#include "platform/event_loop.h"

namespace qv::test {

bool waitFor(platform::EventLoop& loop, const std::function<bool()>& done, int limitMs) {
  // A timer keeps each blocking turn short so the deadline is checked.
  platform::Timer heartbeat(loop, [] {});
  heartbeat.start(5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    loop.runOnce(true);
  }
  return true;
}

void runFor(platform::EventLoop& loop, int ms) {
  bool over = false;
  platform::Timer timer(loop, [&] { over = true; });
  timer.startOnce(static_cast<std::uint64_t>(ms));
  waitFor(loop, [&] { return over; }, ms + 5000);
}

}  // namespace qv::test
