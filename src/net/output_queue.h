// Bytes on their way out of one socket: what the socket takes at once goes
// out, the rest waits here, in order, until the socket's write event says it
// can take more. Links and status pages each keep one.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "platform/event_loop.h"

namespace qv::net {

class OutputQueue {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  // Room kept after a flush empties the queue.
  static constexpr std::size_t kKeptRoom = 4096;

  // Writes `size` bytes behind any that wait: sent at once as far as the
  // socket takes them when nothing waits, the rest kept. False, with
  // nothing sent or kept, when bytes already wait and keeping these would
  // make more than `limit` wait. A send that fails keeps the bytes; the
  // socket's close event follows.
  bool write(platform::EventLoop& loop, platform::Socket socket, const void* bytes,
             std::size_t size, std::size_t limit = kNoLimit);
  // Keeps `size` bytes behind any that wait without trying the socket, for
  // a later flush; the same limit as write() applies.
  bool append(const void* bytes, std::size_t size, std::size_t limit = kNoLimit);
  // Sends what waits until the socket takes no more: true when nothing
  // waits any longer. While bytes wait, a write event is owed once the
  // socket drains (when its mask has the write bit). An emptied queue keeps
  // its room when it is at most `keepRoom` bytes, and lets it go otherwise.
  bool flush(platform::EventLoop& loop, platform::Socket socket,
             std::size_t keepRoom = kKeptRoom);
  // The room of an empty queue, handed out (the queue keeps none); nothing
  // when bytes wait.
  std::string takeRoom();
  // Takes `room` (its contents dropped) as its own when empty and smaller.
  void giveRoom(std::string&& room);
  std::size_t room() const { return data_.capacity(); }

  std::size_t waiting() const { return data_.size() - head_; }
  bool empty() const { return waiting() == 0; }
  // Drops what waits and frees its memory.
  void clear();

 private:
  std::string data_;
  std::size_t head_ = 0;  // data_[head_ ..] waits
};

}  // namespace qv::net
