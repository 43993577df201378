#pragma once

namespace qv::common {

// How the servent announces itself: window title, HTTP Server header and
// User-Agent, and the answer to the version query.
inline constexpr const char* kProductName = "Gnutella Quorvane v0.21 [beta]";

}  // namespace qv::common
