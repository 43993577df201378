#include "platform/hash_worker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/async_wake.h"

namespace qv::platform {

struct HashWorker::Impl {
  struct Job {
    std::string path;
    Done done;
    std::optional<Sha1Digest> digest;
  };

  Impl(EventLoop& loop, HashWorker& of)
      : owner(of), wake(loop, [this] { drain(); }), worker([this] { work(); }) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quitting = true;
    }
    stop.store(true);
    queued.notify_all();
    worker.join();
  }

  void work() {
    const std::function<bool()> stopRequested = [this] { return stop.load(); };
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        queued.wait(lock, [this] { return quitting || !jobs.empty(); });
        if (quitting) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job.digest = sha1OfFile(job.path, stopRequested);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (quitting) return;
        finished.push_back(std::move(job));
      }
      wake.wake();
    }
  }

  // Loop thread: hands every finished digest to its `done`.
  void drain() {
    std::deque<Job> batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      batch.swap(finished);
    }
    for (Job& job : batch) {
      --owner.pending_;
      job.done(std::move(job.digest));
    }
  }

  HashWorker& owner;
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Job> jobs;      // guarded by mutex
  std::deque<Job> finished;  // guarded by mutex
  bool quitting = false;     // guarded by mutex
  std::atomic<bool> stop{false};
  AsyncWake wake;
  std::thread worker;  // last: started once the rest exists, joined first
};

HashWorker::HashWorker(EventLoop& loop) : loop_(loop) {}

HashWorker::~HashWorker() = default;

void HashWorker::hash(std::string path, Done done) {
  if (!impl_) impl_ = std::make_unique<Impl>(loop_, *this);
  ++pending_;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->jobs.push_back(Impl::Job{std::move(path), std::move(done), std::nullopt});
  }
  impl_->queued.notify_one();
}

}  // namespace qv::platform
