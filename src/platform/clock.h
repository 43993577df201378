#pragma once

#include <cstdint>

namespace qv::platform {

// Monotonic milliseconds as an unsigned 32-bit count that wraps.
std::uint32_t tickCount();

// What a part that schedules work gives for "nothing scheduled" when asked
// how long until its next deadline.
inline constexpr std::uint32_t kNothingDue = 0xFFFFFFFFu;

// Milliseconds from `now` until `dueAt` on the wrapping count; 0 once it has
// passed (up to half the count's range late).
inline std::uint32_t msUntil(std::uint32_t dueAt, std::uint32_t now) {
  const auto left = static_cast<std::int32_t>(dueAt - now);
  return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

}  // namespace qv::platform
