// Hashing files on the worker thread: digests come back on the loop thread
// in the order asked, a file that cannot be read gives none, and a worker
// ended with requests outstanding calls nothing afterwards.
#include "platform/hash_worker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace qv::platform
