// A servent for benchmarks, with no pages: its settings file and host list
// live in a private temporary folder, it listens on a port the system picks,
// and it never opens links of its own (keep-up 0). Its lists are drawn in
// dialogs of its own, which pages built over it may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "platform/event_loop.h"

namespace qv::bench {

class BenchServent {
 public:
  explicit BenchServent(platform::EventLoop& loop);
  ~BenchServent();  // shuts the servent down and removes the folder
  BenchServent(const BenchServent&) = delete;
  BenchServent& operator=(const BenchServent&) = delete;

  core::Servent& operator*() { return *servent_; }
  core::Servent* operator->() { return servent_.get(); }
  dialog::Dialogs& dialogs() { return dialogs_; }

 private:
  std::string dir_;
  dialog::Dialogs dialogs_;
  std::unique_ptr<core::Servent> servent_;
};

// A handshaken link made of a socket pair: `ours` belongs to the servent,
// `theirs` to the caller, who reads what the servent sends on it.
struct PairLink {
  platform::Socket ours = platform::kInvalidSocket;
  platform::Socket theirs = platform::kInvalidSocket;
};
bool addPairLink(platform::EventLoop& loop, core::Servent& servent, PairLink* out);

// Reads and discards everything waiting on the socket; the bytes read.
std::size_t drain(platform::EventLoop& loop, platform::Socket socket);

// Writes a descriptor header: the id is `n` (little-endian in bytes 0 to 7,
// byte 15 set so that it is never the zero id).
void writeHeader(std::uint8_t* out, std::uint64_t n, std::uint8_t function, std::uint8_t ttl,
                 std::uint8_t hops, std::uint32_t payloadLength);

}  // namespace qv::bench
