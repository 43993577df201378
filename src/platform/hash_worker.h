// Hashing files off the loop thread: a file asked for is hashed on a worker
// thread of its own (started with the first request) and the digest handed
// back on the loop thread, so that a large file never stalls the servent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/sha1.h"

namespace qv::platform {

class HashWorker {
 public:
  // The digest of the file, or nothing when it could not be read.
  using Done = std::function<void(std::optional<Sha1Digest>)>;

  explicit HashWorker(EventLoop& loop);
  // Ends the worker: a file being hashed is given up, and no `done` runs
  // after this. Loop thread only.
  ~HashWorker();
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Queues the file; `done` runs on the loop thread once it has been hashed,
  // requests in the order made. `done` must not destroy the worker. Loop
  // thread only.
  void hash(std::string path, Done done);
  // Requests made whose `done` has not run yet.
  std::size_t pending() const { return pending_; }

 private:
  struct Impl;
  EventLoop& loop_;
  std::size_t pending_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
