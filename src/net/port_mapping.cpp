#include "net/port_mapping.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/async_wake.h"
#include "platform/clock.h"
#include "platform/inet.h"

namespace qv::net {

std::string mappingText(const MappingStatus& status) {
  switch (status.state) {
    case MappingState::Off:
      return "Port mapping off";
    case MappingState::NotWanted:
      return "Port not mapped: not listening";
    case MappingState::Trying:
      return "Mapping port...";
    case MappingState::Mapped:
      return "Port mapped (" + status.method +
             "): " + platform::formatEndpoint({status.outsideAddress, status.outsidePort});
    case MappingState::Failed:
      return "Port not mapped: " + status.reason;
    case MappingState::Lost:
      return "Port mapping lost: " + status.reason;
  }
  return {};
}

struct PortMapping::Job {
  enum class Kind { Add, Remove } kind = Kind::Add;
  std::uint32_t generation = 0;
  std::uint16_t port = 0, outsidePort = 0;
  std::uint32_t lifetime = 0;
  int mapper = -1;  // Add: the one to try first (-1: the given order); Remove: the one that mapped
  int callMs = 0;
};

struct PortMapping::Outcome {
  Job job;
  int mapper = -1;  // Add: the one that mapped (-1: none did)
  platform::PortMapResult result;
  std::string reasons;  // Add: each mapper's answer when none mapped
};

// What the loop thread and the mapping thread share. The thread holds it too,
// so that a thread left to finish a call on its own after stop() never
// touches a freed object.
struct PortMapping::Shared {
  std::mutex mutex;
  std::condition_variable queued, finished;
  std::deque<Job> jobs;                 // guarded
  std::deque<Outcome> outcomes;         // guarded
  bool quitting = false;                // guarded: run what removes, then end
  bool done = false;                    // guarded: the thread has ended
  platform::AsyncWake* wake = nullptr;  // guarded: null once the owner is gone
  Mappers mappers;                      // the thread's once it runs
  std::thread thread;

  void run();
  Outcome add(const Job& job);
};

void PortMapping::Shared::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      queued.wait(lock, [this] { return quitting || !jobs.empty(); });
      if (jobs.empty()) {
        done = true;
        finished.notify_all();
        return;
      }
      job = jobs.front();
      jobs.pop_front();
    }
    Outcome outcome;
    if (job.kind == Job::Kind::Add) {
      outcome = add(job);
    } else {
      outcome.job = job;
      mappers[static_cast<std::size_t>(job.mapper)]->remove(job.port, job.outsidePort, job.callMs);
    }
    bool removeNow = false;
    {
      // Looked at together with handing the outcome over, so that stop()
      // either finds the outcome queued or this thread sees it stopping.
      std::lock_guard<std::mutex> lock(mutex);
      if (!quitting) {
        if (wake != nullptr) {
          outcomes.push_back(std::move(outcome));
          wake->wake();
        }
        continue;
      }
      removeNow = job.kind == Job::Kind::Add && outcome.mapper >= 0;
    }
    // Mapped after the owner began to stop: nobody will remove it later.
    if (removeNow) {
      mappers[static_cast<std::size_t>(outcome.mapper)]->remove(
          job.port, outcome.result.outsidePort, job.callMs);
    }
  }
}

PortMapping::Outcome PortMapping::Shared::add(const Job& job) {
  Outcome outcome;
  outcome.job = job;
  std::vector<int> order;
  if (job.mapper >= 0) order.push_back(job.mapper);
  for (int i = 0; i < static_cast<int>(mappers.size()); ++i) {
    if (i != job.mapper) order.push_back(i);
  }
  for (const int i : order) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (quitting) break;
    }
    platform::PortMapper& mapper = *mappers[static_cast<std::size_t>(i)];
    platform::PortMapResult result =
        mapper.add(job.port, job.outsidePort, job.lifetime, job.callMs);
    if (result.ok) {
      outcome.mapper = i;
      outcome.result = std::move(result);
      return outcome;
    }
    if (!outcome.reasons.empty()) outcome.reasons += ", ";
    outcome.reasons += std::string(mapper.method()) + " " + result.error;
  }
  return outcome;
}

PortMapping::PortMapping(platform::EventLoop& loop, std::function<std::uint32_t()> clock,
                         PortMappingTimes times)
    : loop_(loop), clock_(std::move(clock)), times_(times), shared_(std::make_shared<Shared>()) {}

PortMapping::~PortMapping() { stop(0); }

void PortMapping::setMappers(Mappers mappers) {
  if (!shared_->thread.joinable()) shared_->mappers = std::move(mappers);
}

void PortMapping::submit(Job job) {
  if (!shared_->thread.joinable()) {
    wake_ = std::make_unique<platform::AsyncWake>(loop_, [this] { deliver(); });
    shared_->wake = wake_.get();
    shared_->thread = std::thread([shared = shared_] { shared->run(); });
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs.push_back(job);
  }
  shared_->queued.notify_one();
}

void PortMapping::want(std::uint16_t port, bool enabled) {
  if (stopped_) return;
  if (!enabled) port = 0;
  const bool first = generation_ == 0;
  if (!first && enabled == enabled_ && port == port_) return;
  enabled_ = enabled;
  port_ = port;
  ++generation_;
  busy_ = false;
  due_ = false;
  if (mapper_ >= 0 && mappedPort_ != port) {
    submit({Job::Kind::Remove, generation_, mappedPort_, mappedOutsidePort_, 0, mapper_,
            times_.callMs});
    mapper_ = -1;
  }
  if (!enabled) {
    setStatus({MappingState::Off, {}, 0, 0, {}});
    return;
  }
  if (port == 0) {
    setStatus({MappingState::NotWanted, {}, 0, 0, {}});
    return;
  }
  if (mapper_ >= 0) return;  // this port is mapped already
  if (shared_->mappers.empty()) {
    setStatus({MappingState::Failed, {}, 0, 0, "no means of mapping"});
    return;
  }
  busy_ = true;
  submit({Job::Kind::Add, generation_, port, port, times_.lifetime, -1, times_.callMs});
  setStatus({MappingState::Trying, {}, 0, 0, {}});
}

void PortMapping::tick() {
  if (stopped_ || port_ == 0 || busy_ || !due_) return;
  if (static_cast<std::int32_t>(clock_() - dueAt_) < 0) return;
  due_ = false;
  busy_ = true;
  // A renewal asks the mapper that mapped it first, for the same outside port.
  submit({Job::Kind::Add, generation_, port_, mapper_ >= 0 ? mappedOutsidePort_ : port_,
          times_.lifetime, mapper_, times_.callMs});
}

std::uint32_t PortMapping::dueIn(std::uint32_t now) const {
  if (stopped_ || port_ == 0 || busy_ || !due_) return platform::kNothingDue;
  return platform::msUntil(dueAt_, now);
}

void PortMapping::scheduleAfter(std::uint32_t ms) {
  due_ = true;
  dueAt_ = clock_() + ms;
}

void PortMapping::deliver() {
  std::deque<Outcome> batch;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    batch.swap(shared_->outcomes);
  }
  for (Outcome& outcome : batch) {
    if (stopped_) return;
    if (outcome.job.kind != Job::Kind::Add) continue;
    if (outcome.job.generation != generation_) {
      // Mapped for a goal given up since: take it away again, unless it is
      // what we hold or the port we want (an add for it is under way, and
      // a removal queued behind that would undo it).
      const bool held = mapper_ == outcome.mapper && mappedPort_ == outcome.job.port &&
                        mappedOutsidePort_ == outcome.result.outsidePort;
      const bool wanted = enabled_ && outcome.job.port == port_;
      if (outcome.mapper >= 0 && !held && !wanted) {
        submit({Job::Kind::Remove, generation_, outcome.job.port, outcome.result.outsidePort, 0,
                outcome.mapper, times_.callMs});
      }
      continue;
    }
    busy_ = false;
    if (outcome.mapper >= 0) {
      mapper_ = outcome.mapper;
      mappedPort_ = outcome.job.port;
      mappedOutsidePort_ = outcome.result.outsidePort;
      const std::uint32_t lease = outcome.result.lifetime;
      scheduleAfter(lease == 0 ? times_.permanentRenewMs
                               : (lease >= 2 ? lease / 2 * 1000u : 1000u));
      setStatus({MappingState::Mapped,
                 shared_->mappers[static_cast<std::size_t>(mapper_)]->method(),
                 outcome.result.outsideAddress,
                 outcome.result.outsidePort,
                 {}});
    } else {
      const bool lost = mapper_ >= 0;
      mapper_ = -1;
      scheduleAfter(times_.retryMs);
      setStatus({lost ? MappingState::Lost : MappingState::Failed, {}, 0, 0, outcome.reasons});
    }
  }
}

void PortMapping::setStatus(MappingStatus status) {
  status_ = std::move(status);
  if (onChange_) onChange_(status_);
}

void PortMapping::stop(int waitMs) {
  if (stopped_) return;
  const bool running = shared_->thread.joinable();
  if (mapper_ >= 0) {
    submit({Job::Kind::Remove, generation_, mappedPort_, mappedOutsidePort_, 0, mapper_,
            waitMs < times_.callMs ? waitMs : times_.callMs});
    mapper_ = -1;
    setStatus({enabled_ ? MappingState::NotWanted : MappingState::Off, {}, 0, 0, {}});
  }
  stopped_ = true;
  if (!running && !shared_->thread.joinable()) return;
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->quitting = true;
    // Mappings not yet asked for are not asked for; removals still run.
    std::erase_if(shared_->jobs, [](const Job& job) { return job.kind == Job::Kind::Add; });
    // Mappings made but not yet heard of here are removed before it ends.
    for (const Outcome& outcome : shared_->outcomes) {
      if (outcome.job.kind != Job::Kind::Add || outcome.mapper < 0) continue;
      shared_->jobs.push_back({Job::Kind::Remove, generation_, outcome.job.port,
                               outcome.result.outsidePort, 0, outcome.mapper,
                               waitMs < times_.callMs ? waitMs : times_.callMs});
    }
    shared_->outcomes.clear();
    shared_->queued.notify_all();
    done = shared_->finished.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [this] { return shared_->done; });
    shared_->wake = nullptr;
  }
  if (done) {
    shared_->thread.join();
  } else {
    shared_->thread.detach();  // it holds `shared_` and ends after its call
  }
  wake_.reset();
}

}  // namespace qv::net
