#include "net/deflate_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace qv::net {
namespace {

// Output is produced in steps of this many bytes.
constexpr std::size_t kStep = 16 * 1024;

// zlib counts in uInt; a read larger than that is fed in parts.
constexpr std::size_t kMaxFeed = std::numeric_limits<uInt>::max();

}  // namespace

struct Inflater::State {
  z_stream z{};
  bool ready = false;
  bool failed = false;
  bool ended = false;
  std::size_t cap = 0;

  ~State() {
    if (ready) inflateEnd(&z);
  }
};

Inflater::Inflater(std::size_t outputCap) : state_(std::make_unique<State>()) {
  // One past the cap must be countable.
  state_->cap = std::min(outputCap, std::numeric_limits<std::size_t>::max() - 1);
  state_->ready = inflateInit(&state_->z) == Z_OK;
  state_->failed = !state_->ready;
}

Inflater::~Inflater() = default;

bool Inflater::failed() const { return state_->failed; }

bool Inflater::inflate(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out) {
  State& s = *state_;
  if (s.failed) return false;
  if (n == 0) return true;
  const std::size_t start = out.size();
  const auto fail = [&] {
    out.resize(start);
    s.failed = true;
    return false;
  };
  // Nothing may follow the end of the stream.
  if (s.ended) return fail();

  std::size_t produced = 0;
  while (n > 0) {
    const std::size_t feed = std::min(n, kMaxFeed);
    s.z.next_in = const_cast<Bytef*>(bytes);
    s.z.avail_in = static_cast<uInt>(feed);
    while (true) {
      // Room for one byte past the cap, so that going over it shows.
      const std::size_t room = std::min(kStep, s.cap + 1 - produced);
      const std::size_t before = out.size();
      out.resize(before + room);
      s.z.next_out = out.data() + before;
      s.z.avail_out = static_cast<uInt>(room);
      const int result = ::inflate(&s.z, Z_NO_FLUSH);
      const std::size_t got = room - s.z.avail_out;
      out.resize(before + got);
      produced += got;
      if (produced > s.cap) return fail();
      if (result == Z_STREAM_END) {
        s.ended = true;
        if (s.z.avail_in > 0 || feed < n) return fail();
        return true;
      }
      // Z_BUF_ERROR: no progress possible, which is fine once all input is in.
      if (result == Z_BUF_ERROR && s.z.avail_in == 0) break;
      if (result != Z_OK) return fail();
      if (s.z.avail_in == 0 && s.z.avail_out > 0) break;
    }
    bytes += feed;
    n -= feed;
  }
  return true;
}

struct Deflater::State {
  z_stream z{};
  bool ready = false;
  bool pending = false;  // written since the last flush

  ~State() {
    if (ready) deflateEnd(&z);
  }

  bool run(int flush, std::vector<std::uint8_t>& out) {
    while (true) {
      const std::size_t before = out.size();
      out.resize(before + kStep);
      z.next_out = out.data() + before;
      z.avail_out = static_cast<uInt>(kStep);
      const int result = deflate(&z, flush);
      out.resize(before + kStep - z.avail_out);
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      // Done when deflate had room to spare: all input taken, flush complete.
      if (z.avail_out > 0 && z.avail_in == 0) return true;
    }
  }
};

Deflater::Deflater() : state_(std::make_unique<State>()) {
  state_->ready = deflateInit(&state_->z, Z_DEFAULT_COMPRESSION) == Z_OK;
}

Deflater::~Deflater() = default;

bool Deflater::write(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out) {
  State& s = *state_;
  if (!s.ready) return false;
  while (n > 0) {
    const std::size_t feed = std::min(n, kMaxFeed);
    s.z.next_in = const_cast<Bytef*>(bytes);
    s.z.avail_in = static_cast<uInt>(feed);
    if (!s.run(Z_NO_FLUSH, out)) return false;
    s.pending = true;
    bytes += feed;
    n -= feed;
  }
  return true;
}

bool Deflater::flush(std::vector<std::uint8_t>& out) {
  State& s = *state_;
  if (!s.ready) return false;
  if (!s.pending) return true;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.pending = false;
  return s.run(Z_SYNC_FLUSH, out);
}

}  // namespace qv::net
