// Descriptor bytes on arbitrary input: a header read and written back gives
// the same 23 bytes, and a pong payload is read only when whole and then
// encodes back to its first 14 bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gnutella/descriptor.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::gnutella;
  FuzzedDataProvider input(data, size);

  // Exactly 23 bytes on the heap: the reader must stay inside them.
  const std::vector<std::uint8_t> headerBytes = input.ConsumeBytes<std::uint8_t>(kHeaderSize);
  if (headerBytes.size() == kHeaderSize) {
    const DescriptorHeader header = readHeader(headerBytes.data());
    std::array<std::uint8_t, kHeaderSize> written{};
    writeHeader(header, written.data());
    check(std::equal(written.begin(), written.end(), headerBytes.begin()));
    check(framedPayloadLength(headerBytes.data()) == (header.payloadLength & 0xFFFF));

    const DescriptorHeader again = readHeader(written.data());
    check(again.id == header.id && again.function == header.function && again.ttl == header.ttl &&
          again.hops == header.hops && again.payloadLength == header.payloadLength);

    const auto ping = makePing(header.id, header.ttl);
    const DescriptorHeader pingHeader = readHeader(ping.data());
    check(pingHeader.id == header.id && pingHeader.function == kPing &&
          pingHeader.ttl == header.ttl && pingHeader.hops == 0 && pingHeader.payloadLength == 0);
  }

  // The rest is a pong payload of exactly its own length.
  const std::vector<std::uint8_t> payload = input.ConsumeRemainingBytes<std::uint8_t>();
  PongInfo info;
  const bool read = readPong(payload.data(), payload.size(), &info);
  check(read == (payload.size() >= kPongPayloadSize));
  if (read) {
    const auto pong = makePong({}, 7, info);
    check(std::equal(pong.begin() + kHeaderSize, pong.end(), payload.begin()));
    const DescriptorHeader pongHeader = readHeader(pong.data());
    check(pongHeader.function == kPong && pongHeader.hops == 0 &&
          pongHeader.payloadLength == kPongPayloadSize);
  }
  return 0;
}
