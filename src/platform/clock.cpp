#include "platform/clock.h"

#include <time.h>

namespace qv::platform {

std::uint32_t tickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);  // wraps every 49.7 days, by design
}

}  // namespace qv::platform
