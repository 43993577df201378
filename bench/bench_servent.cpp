/*
 * Builds a servent for benchmarks in a fresh temporary folder, hands it socket-pair links that
 * count as handshaken, and offers helpers to empty sockets and write descriptor headers. The
 * constructor writes the settings file before it creates and starts the servent, and the
 * destructor destroys the servent before it removes the folder.
 */
#include "bench_servent.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pages/pages.h"

namespace qv::bench {

BenchServent::BenchServent(platform::EventLoop& loop) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so on success pattern holds the name of the folder it
  // made.
  if (::mkdtemp(pattern.data())) dir_ = pattern;
  std::ofstream(dir_ + "/bench.ini") << "[Gnutella]\nport=0\nkeepupnet=0\n";
  core::ServentOptions options{dir_ + "/bench.ini", dir_ + "/gnutella.net"};
  // The benchmarks measure the whole dispatch path, with nothing dropped.
  options.budgets = {0, 0};
  // Its peers all speak from 127.0.0.1.
  options.linksPerAddress = net::kSlotCount;
  servent_ = std::make_unique<core::Servent>(loop, options);
  servent_->start();
}

BenchServent::~BenchServent() {
  servent_.reset();  // shuts down, saving into the folder
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool addPairLink(platform::EventLoop& loop, core::Servent& servent, PairLink* out) {
  if (!loop.socketPair(&out->ours, &out->theirs)) return false;
  servent.links().adoptIncoming(out->ours, {});
  net::ConnectionTable& links = servent.links().connections();
  links.setHandshaken(out->ours);
  // The result is true only if the connection table knows the socket after the adoption.
  return links.find(out->ours) != 0;
}

std::size_t drain(platform::EventLoop& loop, platform::Socket socket) {
  std::uint8_t sink[1 << 16];
  std::size_t total = 0;
  int n;
  while ((n = loop.recv(socket, sink, sizeof sink)) > 0) total += static_cast<std::size_t>(n);
  return total;
}

void writeHeader(std::uint8_t* out, std::uint64_t n, std::uint8_t function, std::uint8_t ttl,
                 std::uint8_t hops, std::uint32_t payloadLength) {
  // Writes bytes 0 to 15 of the 23-byte header. For example, n = 1 gives byte 0 = 1, bytes 1 to 14
  // = 0, and byte 15 = 0x5B.
  for (int i = 0; i < 16; ++i) out[i] = i < 8 ? static_cast<std::uint8_t>(n >> (8 * i)) : 0;
  out[15] = 0x5B;
  out[16] = function;
  out[17] = ttl;
  out[18] = hops;
  // The payload length is little-endian in bytes 19 to 22. For example, 37 gives 25 00 00 00 in
  // hex.
  for (int i = 0; i < 4; ++i) out[19 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * i));
}

}  // namespace qv::bench
