// Hashing files on the worker thread: digests come back on the loop thread
// in the order asked, a file that cannot be read gives none, and a worker
// ended with requests outstanding calls nothing afterwards. Below, the
// worker thread all three background jobs run on (hashing, scanning, the
// route table's compression).
#include "platform/hash_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_wake.h"

#include "support/sandbox.h"
#include "support/wait_for.h"

namespace qv::platform {
namespace {

TEST(HashWorkerTest, DigestsComeBackInOrderOnTheLoopThread) {
  EventLoop loop;
  test::Sandbox box;
  box.write("a", "abc");
  box.write("b", std::string(300000, 'b'));
  HashWorker worker(loop);
  std::vector<std::optional<Sha1Digest>> got;
  for (const char* name : {"a", "missing", "b"}) {
    worker.hash(box.file(name), [&](std::optional<Sha1Digest> d) { got.push_back(d); });
  }
  EXPECT_EQ(worker.pending(), 3u);
  EXPECT_TRUE(got.empty()) << "never before the loop runs";
  ASSERT_TRUE(test::waitFor(loop, [&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], sha1Of("abc"));
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(got[2], sha1Of(std::string(300000, 'b')));
  EXPECT_EQ(worker.pending(), 0u);
}

TEST(HashWorkerTest, AnEndedWorkerCallsNothing) {
  EventLoop loop;
  test::Sandbox box;
  box.write("big", std::string(4 << 20, 'x'));
  int calls = 0;
  {
    HashWorker worker(loop);
    for (int i = 0; i < 4; ++i) worker.hash(box.file("big"), [&](auto) { ++calls; });
  }
  test::runFor(loop, 50);
  EXPECT_EQ(calls, 0);
}

// --- the worker thread --------------------------------------------------------

// A gate a job waits at until the test opens it (or the worker is stopped).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;   // how many times the test opened it
  int reached = 0;  // how many times a job arrived at it

  // Job side: waits for the n-th opening; false when told to stop first.
  template <typename Stop>
  bool pass(int n, Stop stop) {
    std::unique_lock<std::mutex> lock(mutex);
    ++reached;
    changed.notify_all();
    while (opened < n) {
      if (stop()) return false;
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    ++opened;
    changed.notify_all();
  }
  void waitReached(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reached >= n; });
  }
};

struct Posted {
  int job = 0;
  int value = 0;
  std::thread::id thread{};
  bool operator==(const Posted& o) const { return job == o.job && value == o.value; }
};

using Worker = WorkerThread<int, Posted>;

TEST(WorkerThreadTest, JobsRunInOrderAndTheirEventsArriveInOrderOnTheLoopThread) {
  EventLoop loop;
  std::vector<Posted> got;
  Worker worker(
      loop,
      [](int& job, Worker::Outbox& out) {
        for (int v = 0; v < 3; ++v) out.post(Posted{job, v, std::this_thread::get_id()});
      },
      [&](Posted& p) { got.push_back(p); });
  for (int job = 1; job <= 4; ++job) worker.submit(job);
  ASSERT_TRUE(test::waitFor(loop, [&] { return got.size() == 12; }));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (Posted{static_cast<int>(i / 3) + 1, static_cast<int>(i % 3)})) << i;
    EXPECT_NE(got[i].thread, std::this_thread::get_id()) << "posted on the worker thread";
  }
}

// An event posted without waking the loop waits for one that wakes it; a
// merged event folds into the one still waiting, never into one delivered.
TEST(WorkerThreadTest, UnwokenEventsWaitAndMergedEventsFold) {
  EventLoop loop;
  Gate gate;
  std::vector<Posted> got;
  const auto keepLatest = [](Posted& waiting, Posted& event) {
    waiting.value = event.value;
    return true;
  };
  Worker worker(
      loop,
      [&](int& job, Worker::Outbox& out) {
        out.post(Posted{job, 1}, false, keepLatest);
        out.post(Posted{job, 2}, false, keepLatest);
        if (!gate.pass(1, [&] { return out.stopRequested(); })) return;
        out.post(Posted{job, 3}, true, keepLatest);  // wakes: 3 replaces 2
        if (!gate.pass(2, [&] { return out.stopRequested(); })) return;
        out.post(Posted{job, 4}, true, keepLatest);  // 3 was delivered: a new event
      },
      [&](Posted& p) { got.push_back(p); });
  worker.submit(7);
  gate.waitReached(1);
  test::runFor(loop, 30);
  EXPECT_TRUE(got.empty()) << "nothing woke the loop";
  gate.open();
  ASSERT_TRUE(test::waitFor(loop, [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<Posted>{{7, 3}}));
  gate.open();
  ASSERT_TRUE(test::waitFor(loop, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], (Posted{7, 4}));
}

TEST(WorkerThreadTest, StopEndsTheJobUnderWayAndDropsEverythingAfter) {
  EventLoop loop;
  Gate gate;
  std::vector<int> ran;
  int delivered = 0;
  bool sawStop = false;
  Worker worker(
      loop,
      [&](int& job, Worker::Outbox& out) {
        ran.push_back(job);  // read by the test after stop() has joined
        out.post(Posted{job, 0});
        sawStop = !gate.pass(1, [&] { return out.stopRequested(); });
        out.post(Posted{job, 1});  // too late: dropped
      },
      [&](Posted&) { ++delivered; });
  worker.submit(1);
  worker.submit(2);
  gate.waitReached(1);
  worker.stop();  // returns once the job has seen it
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(ran, std::vector<int>{1}) << "a job not yet started never runs";
  worker.submit(3);
  test::runFor(loop, 30);
  EXPECT_EQ(delivered, 0) << "events still waiting are dropped";
  EXPECT_TRUE(worker.stopped());
}

// Deliver may end the worker, even in the middle of a batch of events.
TEST(WorkerThreadTest, DeliverMayDestroyTheWorker) {
  EventLoop loop;
  Gate gate;
  int delivered = 0;
  std::unique_ptr<Worker> worker;
  worker = std::make_unique<Worker>(
      loop,
      [&](int& job, Worker::Outbox& out) {
        for (int v = 0; v < 5; ++v) out.post(Posted{job, v}, false);
        out.post(Posted{job, 5});
        gate.pass(1, [&] { return out.stopRequested(); });
      },
      [&](Posted&) {
        ++delivered;
        worker.reset();
      });
  worker->submit(1);
  ASSERT_TRUE(test::waitFor(loop, [&] { return delivered > 0; }));
  test::runFor(loop, 20);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(worker, nullptr);
}

}  // namespace
}  // namespace qv::platform
