#pragma once

#include <cstdint>

namespace qv::platform {

// Monotonic milliseconds as an unsigned 32-bit count that wraps.
std::uint32_t tickCount();

}  // namespace qv::platform
