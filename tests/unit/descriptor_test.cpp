/*
 * Checks the descriptor header codec and the ping and pong builders against byte vectors laid out
 * by hand. The header is the id followed by function, ttl, hops and a four-byte little-endian
 * payload length. readHeader and writeHeader must round-trip every byte. framedPayloadLength reads
 * only the low half of the length. readPong accepts a payload only when it holds the whole pong
 * body.
 */
#include "gnutella/descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/inet.h"

namespace qv::gnutella {
namespace {

platform::Guid sampleId() {
  platform::Guid id{};
  // Every id byte differs, so a shifted or swapped byte shows up in any comparison.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

std::vector<std::uint8_t> idBytes() {
  const platform::Guid id = sampleId();
  return {id.begin(), id.end()};
}

// head is taken by value, so appending to it leaves the caller's vector alone.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> head,
                                 const std::vector<std::uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(DescriptorHeaderTest, ReadsAndWritesTheWireLayout) {
  const std::vector<std::uint8_t> wire =
      concat(idBytes(), {0x80, 0x07, 0x02, 0x01, 0x02, 0x03, 0x84});

  const DescriptorHeader header = readHeader(wire.data());
  EXPECT_EQ(header.id, sampleId());
  EXPECT_EQ(header.function, kQuery);
  EXPECT_EQ(header.ttl, 7);
  EXPECT_EQ(header.hops, 2);
  // The length bytes 01 02 03 84 read little-endian give 0x84030201; the high 0x84 byte shows the
  // top bit comes through as an unsigned value.
  EXPECT_EQ(header.payloadLength, 0x84030201u);

  std::array<std::uint8_t, kHeaderSize> out{};
  // Filling with 0xEE first proves writeHeader sets every byte of the header rather than relying
  // on a zeroed buffer.
  out.fill(0xEE);
  writeHeader(header, out.data());
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), wire);
}

TEST(DescriptorHeaderTest, FramingReadsOnlyTheLowHalfOfTheLength) {
  struct Case {
    std::uint32_t payloadLength;
    std::uint32_t framed;
  };
  // Only the low 16 bits frame a payload: 0x10000 frames as 0 and 0xABCD0005 frames as 5.
  const Case cases[] = {
      {0, 0}, {14, 14}, {0x1234, 0x1234}, {0xFFFF, 0xFFFF}, {0x10000, 0}, {0xABCD0005, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadLength);
    std::array<std::uint8_t, kHeaderSize> bytes{};
    writeHeader({sampleId(), kPing, 1, 0, c.payloadLength}, bytes.data());
    EXPECT_EQ(framedPayloadLength(bytes.data()), c.framed);
  }
}

TEST(PingPongTest, PingIsTheBareHeader) {
  const auto ping = makePing(sampleId(), 5);
  // A ping is function 0x00, ttl 5, hops 0 and a zero length, with no payload after the header.
  EXPECT_EQ(std::vector<std::uint8_t>(ping.begin(), ping.end()),
            concat(idBytes(), {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(PingPongTest, PongCarriesPortAddressAndLibraryLittleEndian) {
  PongInfo info;
  info.port = 6346;  // 0x18CA
  info.address = platform::addressFromOctets(203, 0, 113, 5);
  info.files = 0x01020304;
  info.kilobytes = 0xA1B2C3D4;
  const auto pong = makePong(sampleId(), 7, info);

  // Length 0x0E is 14: two port bytes, four address bytes, then files and kilobytes as four
  // little-endian bytes each. Port 6346 is 0x18CA, so it travels as CA 18.
  const std::vector<std::uint8_t> expected =
      concat(idBytes(), {0x01, 0x07, 0x00, 0x0E, 0x00, 0x00, 0x00,  // header
                         0xCA, 0x18,                                // port
                         203,  0,    113,  5,                       // address in octet order
                         0x04, 0x03, 0x02, 0x01,                    // files
                         0xD4, 0xC3, 0xB2, 0xA1});                  // kilobytes
  EXPECT_EQ(std::vector<std::uint8_t>(pong.begin(), pong.end()), expected);

  PongInfo back;
  // readPong is handed only the bytes after the header, with exactly kPongPayloadSize of them.
  ASSERT_TRUE(readPong(pong.data() + kHeaderSize, kPongPayloadSize, &back));
  EXPECT_EQ(back.port, info.port);
  EXPECT_EQ(back.address, info.address);
  EXPECT_EQ(platform::formatAddress(back.address), "203.0.113.5");
  EXPECT_EQ(back.files, info.files);
  EXPECT_EQ(back.kilobytes, info.kilobytes);
}

TEST(PingPongTest, ReadPongNeedsTheWholePayload) {
  const std::vector<std::uint8_t> payload = {0x01, 0x02, 127,  0,    0,    1,    0x10, 0x00,
                                             0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  PongInfo info;
  info.port = 99;
  // Too short a payload returns false and writes nothing, so the port set above must still read
  // 99.
  EXPECT_FALSE(readPong(payload.data(), 13, &info));
  EXPECT_FALSE(readPong(payload.data(), 0, &info));
  EXPECT_EQ(info.port, 99);  // untouched

  // A longer payload is read from its first 14 bytes.
  ASSERT_TRUE(readPong(payload.data(), payload.size(), &info));
  // Bytes 01 02 give port 0x0201, and the trailing FF FF past the 14th byte is never read.
  EXPECT_EQ(info.port, 0x0201);
  EXPECT_EQ(info.address, platform::addressFromOctets(127, 0, 0, 1));
  EXPECT_EQ(info.files, 0x10u);
  EXPECT_EQ(info.kilobytes, 0x20u);
}

}  // namespace
}  // namespace qv::gnutella
