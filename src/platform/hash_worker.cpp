#include "platform/hash_worker.h"

#include <utility>

#include "platform/async_wake.h"

namespace qv::platform {

namespace {

struct Job {
  std::string path;
  HashWorker::Done done;
};

struct Digest {
  HashWorker::Done done;
  std::optional<Sha1Digest> digest;
};

}  // namespace

struct HashWorker::Impl {
  Impl(EventLoop& loop, HashWorker& owner)
      : worker(
            loop,
            [](Job& job, WorkerThread<Job, Digest>::Outbox& out) {
              const std::function<bool()> stop = [&out] { return out.stopRequested(); };
              std::optional<Sha1Digest> digest = sha1OfFile(job.path, stop);
              if (out.stopRequested()) return;
              out.post(Digest{std::move(job.done), digest});
            },
            [&owner](Digest& finished) {
              --owner.pending_;
              finished.done(std::move(finished.digest));
            }) {}

  WorkerThread<Job, Digest> worker;
};

HashWorker::HashWorker(EventLoop& loop) : loop_(loop) {}

HashWorker::~HashWorker() = default;

void HashWorker::hash(std::string path, Done done) {
  if (!impl_) impl_ = std::make_unique<Impl>(loop_, *this);
  ++pending_;
  impl_->worker.submit(Job{std::move(path), std::move(done)});
}

}  // namespace qv::platform
