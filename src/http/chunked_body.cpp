/*
 * Decodes a chunked body a piece at a time. `feed` copies chunk data in bulk and hands every
 * framing byte to `frame`, a state machine over `Step` that reads the hex size, skips extensions
 * and checks line ends. Steps and remaining counts persist between calls, so chunks split across
 * reads continue. Once Done or Bad, no further byte is read.
 */
#include "http/chunked_body.h"

#include <algorithm>

namespace qv::http {

namespace {

// The digit's value, or -1 for any character that ends the size.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No file we can take is this large: a size past it is no chunk of one.
constexpr std::uint64_t kLargestChunk = std::uint64_t{1} << 40;

}  // namespace

ChunkedDecoder::State ChunkedDecoder::feed(const std::uint8_t* bytes, std::size_t n,
                                           std::string& out) {
  std::size_t at = 0;
  while (at < n && state_ == State::Body) {
    if (step_ == Step::Data) {
      // E.g. 10 data bytes still due and 4 bytes left: 4 are taken, 6 remain, and the step stays
      // Data.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - at));
      out.append(reinterpret_cast<const char*>(bytes + at), take);
      at += take;
      remaining_ -= take;
      if (remaining_ == 0) step_ = Step::DataEnd;
      continue;
    }
    if (!frame(static_cast<char>(bytes[at++]))) state_ = State::Bad;
  }
  return state_;
}

bool ChunkedDecoder::frame(char c) {
  switch (step_) {
    case Step::SizeStart:
    case Step::Size: {
      const int digit = hexValue(c);
      if (digit >= 0) {
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        step_ = Step::Size;
        // Checked after every digit, so the size never nears overflow; "1A" gives 1, then 26.
        return remaining_ <= kLargestChunk;
      }
      if (step_ == Step::SizeStart) return false;  // a size line starts with its size
      if (c == ';' || c == ' ' || c == '\t') {
        step_ = Step::Extension;
        lineLength_ = 0;
        return true;
      }
      if (c != '\r' && c != '\n') return false;
      step_ = Step::SizeEnd;
      // A bare LF also ends the line: it goes straight through the SizeEnd check.
      return c == '\r' || frame('\n');
    }
    case Step::Extension:
      if (c == '\r' || c == '\n') {
        step_ = Step::SizeEnd;
        return c == '\r' || frame('\n');
      }
      return ++lineLength_ <= kChunkLineLimit;
    case Step::SizeEnd:
      if (c != '\n') return false;
      // The size-0 chunk ends the body; feed's loop stops, so trailer lines are never read.
      if (remaining_ == 0) {
        state_ = State::Done;
      } else {
        step_ = Step::Data;
      }
      return true;
    case Step::DataEnd:
      if (c == '\r') {
        step_ = Step::DataEndLf;
        return true;
      }
      // A bare LF after the data is accepted as well.
      [[fallthrough]];
    case Step::DataEndLf:
      if (c != '\n') return false;
      step_ = Step::SizeStart;
      return true;
    case Step::Data:
      return false;  // data is taken whole by feed
  }
  return false;
}

}  // namespace qv::http
