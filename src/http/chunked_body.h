// A body sent with "Transfer-Encoding: chunked", decoded as it arrives: each
// chunk's size line (hexadecimal, any extension after ";" ignored) and the
// line end after its data are taken out, the data handed on. The chunk of
// size 0 ends the body; what follows it (trailer lines) is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::http {

// A size line (extensions included) longer than this is not waited for.
inline constexpr std::size_t kChunkLineLimit = 4096;

class ChunkedDecoder {
 public:
  enum class State {
    Body,  // more chunks to come
    Done,  // the last chunk has come
    Bad,   // not chunked framing: nothing more is decoded
  };

  // Decodes `n` more bytes, appending their data to `out`; once Done or Bad
  // further bytes are ignored.
  State feed(const std::uint8_t* bytes, std::size_t n, std::string& out);
  State state() const { return state_; }

 private:
  enum class Step { SizeStart, Size, Extension, SizeEnd, Data, DataEnd, DataEndLf };

  // One byte of framing; false when it breaks the framing.
  bool frame(char c);

  State state_ = State::Body;
  Step step_ = Step::SizeStart;
  std::uint64_t remaining_ = 0;  // the chunk's size, then its data still to come
  std::size_t lineLength_ = 0;
};

}  // namespace qv::http
