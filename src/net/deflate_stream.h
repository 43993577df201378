// The compressed streams of a Gnutella 0.6 link that agreed on
// "Content-Encoding: deflate": one zlib stream (RFC 1950) per direction,
// running for the life of the link. The sender flushes at the end of each
// batch it writes, so the receiver can inflate every whole descriptor sent so
// far without waiting for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::net {

// Inflates what a link receives, one read at a time. Every byte is the
// peer's: corrupt data, or data that inflates beyond the cap in one call (a
// compression bomb), fails, and the link should be closed.
class Inflater {
 public:
  static constexpr std::size_t kDefaultOutputCap = std::size_t{1} << 20;

  // `outputCap`: the most one inflate() call may produce.
  explicit Inflater(std::size_t outputCap = kDefaultOutputCap);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `n` bytes and appends what they give to `out`. False when the
  // stream is corrupt, when these bytes would give more than the cap, or when
  // bytes follow the end of the stream; `out` is then left as it was and this
  // inflater fails every later call.
  bool inflate(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out);

  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Deflates what a link sends.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `n` bytes, appending output to `out`. The peer may not be able
  // to inflate them until flush().
  bool write(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out);

  // Ends a batch: appends what the peer needs to inflate everything written so
  // far (a zlib sync flush). Appends nothing when nothing was written since
  // the last flush.
  bool flush(std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::net
