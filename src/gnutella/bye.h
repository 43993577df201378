// The Bye descriptor that ends a Gnutella 0.6 link, built and recognised for
// the link layer (which says Bye but knows no descriptor format).
//
// A Bye: a 23-byte header (a fresh id, function 0x02, TTL 1, hops 0) and the
// payload {code (2 bytes, low first), reason, zero byte}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net/link_layer.h"

namespace qv::gnutella {

inline constexpr std::uint8_t kBye = 0x02;

std::vector<std::uint8_t> makeBye(std::uint16_t code, std::string_view reason);

class ByeMessages final : public net::ByeFormat {
 public:
  std::vector<std::uint8_t> build(std::uint16_t code, std::string_view reason) const override {
    return makeBye(code, reason);
  }
  bool isBye(const std::uint8_t* descriptor, std::size_t length) const override;
};

// The one the servent hands its link layer (it holds no state).
const ByeMessages& byeMessages();

}  // namespace qv::gnutella
