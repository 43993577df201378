// A wake-up for the loop thread that any thread may send: the callback runs
// on the loop thread soon after wake(). Wake-ups coalesce: several wake()
// calls before the loop gets round to it give one call, so the callback must
// drain whatever state it serves (kept under the sender's own lock).
#pragma once

#include <functional>

#include "platform/event_loop.h"

namespace qv::platform {

class AsyncWake {
 public:
  AsyncWake(EventLoop& loop, std::function<void()> onLoopThread);
  // Loop thread only; no wake() may run concurrently with (or after) it.
  // A wake-up not yet delivered is dropped.
  ~AsyncWake();
  AsyncWake(const AsyncWake&) = delete;
  AsyncWake& operator=(const AsyncWake&) = delete;

  // Thread-safe.
  void wake();

 private:
  struct Impl;
  Impl* impl_;  // freed by libuv's close callback
};

}  // namespace qv::platform
