// Handing work between the loop thread and threads of its own.
//
// AsyncWake: a wake-up for the loop thread that any thread may send: the
// callback runs on the loop thread soon after wake(). Wake-ups coalesce:
// several wake() calls before the loop gets round to it give one call, so the
// callback must drain whatever state it serves (kept under the sender's own
// lock).
//
// WorkerThread: a thread that runs the loop thread's jobs one after another
// and hands what they produce back to the loop thread as events, in the
// order produced. The hash worker, the scanner and the route table encoder
// each run on one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/event_loop.h"

namespace qv::platform {

class AsyncWake {
 public:
  AsyncWake(EventLoop& loop, std::function<void()> onLoopThread);
  // Loop thread only; no wake() may run concurrently with (or after) it.
  // A wake-up not yet delivered is dropped.
  ~AsyncWake();
  AsyncWake(const AsyncWake&) = delete;
  AsyncWake& operator=(const AsyncWake&) = delete;

  // Thread-safe.
  void wake();

 private:
  struct Impl;
  Impl* impl_;  // freed by libuv's close callback
};

// `run(job, outbox)` runs each job on the worker thread; `deliver(event)`
// gets each event the jobs post, on the loop thread. deliver may end the
// worker (stop() or its destruction): the events still waiting are then
// dropped.
template <typename Job, typename Event>
class WorkerThread {
 public:
  // A running job's side: whether to give up, and where its events go.
  class Outbox {
   public:
    // True once stop() has been asked for: the job should end soon.
    bool stopRequested() const { return owner_.stopping_.load(std::memory_order_relaxed); }
    // Hands `event` to the loop thread, after those handed before it. With
    // `wake` false the loop is not woken for it: it is delivered with the
    // next event that wakes the loop.
    void post(Event event, bool wake = true) {
      post(std::move(event), wake, [](Event&, Event&) { return false; });
    }
    // As post(), except that when the last event still waiting for the loop
    // takes this one in (`merge(waiting, event)` returns true) it is not
    // queued on its own.
    template <typename Merge>
    void post(Event event, bool wake, Merge merge) {
      bool sendWake = false;
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if (owner_.quitting_) return;
        if (owner_.events_.empty() || !merge(owner_.events_.back(), event)) {
          owner_.events_.push_back(std::move(event));
        }
        // A wake-up already on its way takes this event too.
        sendWake = wake && !owner_.wakeSent_;
        if (sendWake) owner_.wakeSent_ = true;
      }
      if (sendWake) owner_.wake_.wake();
    }

   private:
    friend class WorkerThread;
    explicit Outbox(WorkerThread& owner) : owner_(owner) {}
    WorkerThread& owner_;
  };

  using Run = std::function<void(Job&, Outbox&)>;
  using Deliver = std::function<void(Event&)>;

  // Starts the thread. Loop thread.
  WorkerThread(EventLoop& loop, Run run, Deliver deliver)
      : run_(std::move(run)),
        deliver_(std::move(deliver)),
        wake_(loop, [this] { drain(); }),
        thread_([this] { work(); }) {}
  // stop(). Loop thread.
  ~WorkerThread() {
    stop();
    *alive_ = false;
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queues a job behind the others. Loop thread; nothing after stop().
  void submit(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quitting_) return;
      jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
  }

  // Ends the thread: the job under way sees stopRequested(), jobs not yet
  // started never run, and no event is delivered from now on. Joins. Loop
  // thread.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quitting_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Dropped here, on the loop thread, after the worker is gone.
    std::deque<Job> jobs;
    std::deque<Event> events;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
      events.swap(events_);
    }
  }
  bool stopped() const { return stopped_; }

 private:
  void work() {
    Outbox outbox(*this);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return quitting_ || !jobs_.empty(); });
        if (quitting_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run_(job, outbox);
    }
  }

  void drain() {
    if (stopped_) return;
    std::deque<Event> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(events_);
      wakeSent_ = false;
    }
    const std::shared_ptr<bool> alive = alive_;  // deliver may end the worker
    for (Event& event : batch) {
      deliver_(event);
      if (!*alive || stopped_) return;
    }
  }

  Run run_;
  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;      // guarded by mutex_
  std::deque<Event> events_;  // guarded by mutex_
  bool quitting_ = false;     // guarded by mutex_
  bool wakeSent_ = false;     // guarded by mutex_: a wake-up is on its way
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // loop thread
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  AsyncWake wake_;
  std::thread thread_;  // last: started once the rest exists, joined first
};

}  // namespace qv::platform
