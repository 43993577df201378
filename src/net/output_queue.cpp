#include "net/output_queue.h"

namespace qv::net {

bool OutputQueue::write(platform::EventLoop& loop, platform::Socket socket, const void* bytes,
                        std::size_t size, std::size_t limit) {
  const auto* p = static_cast<const char*>(bytes);
  if (empty()) {
    std::size_t taken = 0;
    while (taken < size) {
      const int sent = loop.send(socket, p + taken, size - taken);
      if (sent <= 0) break;
      taken += static_cast<std::size_t>(sent);
    }
    if (taken == size) return true;
    // The rest of what the socket has begun to take must follow it.
    data_.assign(p + taken, size - taken);
    head_ = 0;
    return true;
  }
  return append(bytes, size, limit);
}

bool OutputQueue::append(const void* bytes, std::size_t size, std::size_t limit) {
  if (!empty() && waiting() + size > limit) return false;
  if (head_ >= data_.size() / 2) {
    data_.erase(0, head_);
    head_ = 0;
  }
  data_.append(static_cast<const char*>(bytes), size);
  return true;
}

bool OutputQueue::flush(platform::EventLoop& loop, platform::Socket socket,
                        std::size_t keepRoom) {
  while (head_ < data_.size()) {
    const int sent = loop.send(socket, data_.data() + head_, data_.size() - head_);
    // Would block: a write event follows once the socket drains. An error:
    // the close event follows.
    if (sent <= 0) return false;
    head_ += static_cast<std::size_t>(sent);
  }
  // A little room is kept for the next batch; what a socket that fell far
  // behind needed is let go, so idle links stay small.
  if (data_.capacity() > keepRoom) {
    clear();
  } else {
    data_.clear();
    head_ = 0;
  }
  return true;
}

std::string OutputQueue::takeRoom() {
  std::string room;
  if (!empty()) return room;
  room.swap(data_);
  room.clear();
  head_ = 0;
  return room;
}

void OutputQueue::giveRoom(std::string&& room) {
  if (!empty() || data_.capacity() >= room.capacity()) return;
  room.clear();
  data_.swap(room);
  head_ = 0;
}

void OutputQueue::clear() {
  std::string().swap(data_);
  head_ = 0;
}

}  // namespace qv::net
