#pragma once

namespace qv::node {

// How the servent announces itself: window title, HTTP Server header and
// User-Agent, and the answer to the version query.
inline constexpr const char* kProductName = "Gnutella Quorvane v0.21 [beta]";
// The same product to services that want a vendor code and a bare version
// (GWebCache servers): kept in step with kProductName.
inline constexpr const char* kVendorCode = "QRVN";
inline constexpr const char* kProductVersion = "0.21";

}  // namespace qv::node
