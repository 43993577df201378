/*
 * Checks how an OutputQueue keeps spare buffer capacity, its room, after a flush and passes it to
 * another queue. A flush with no limit lets room fall to kKeptRoom, while a flush told 16 KiB
 * keeps what 10000 bytes needed. takeRoom hands that capacity out as an empty string, and giveRoom
 * lets a queue with nothing waiting take a larger string, dropping its contents. While bytes wait,
 * room is neither given nor taken.
 */
#include "net/output_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/event_loop.h"

namespace qv::net {
namespace {

using platform::Socket;

class OutputQueueRoomTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop.socketPair(&ours, &theirs)); }
  void TearDown() override {
    loop.close(ours);
    loop.close(theirs);
  }

  platform::EventLoop loop;
  Socket ours = platform::kInvalidSocket;
  Socket theirs = platform::kInvalidSocket;
};

TEST_F(OutputQueueRoomTest, AFlushKeepsRoomUpToWhatItIsToldAndTheRoomMovesBetweenQueues) {
  const std::string bytes(10000, 'x');
  OutputQueue q;
  ASSERT_TRUE(q.append(bytes.data(), bytes.size()));
  ASSERT_TRUE(q.flush(loop, ours));  // the usual room: let go
  EXPECT_LE(q.room(), OutputQueue::kKeptRoom);

  ASSERT_TRUE(q.append(bytes.data(), bytes.size()));
  // 16 KiB is above the 10000 bytes just flushed, so the room they grew is kept.
  ASSERT_TRUE(q.flush(loop, ours, 16 * 1024));
  EXPECT_GE(q.room(), bytes.size());
  std::string room = q.takeRoom();
  EXPECT_GE(room.capacity(), bytes.size());
  EXPECT_TRUE(room.empty());
  EXPECT_LT(q.room(), bytes.size());

  OutputQueue other;
  ASSERT_TRUE(other.append("ab", 2));
  other.giveRoom(std::move(room));  // bytes wait: not taken
  EXPECT_LT(other.room(), bytes.size());
  EXPECT_EQ(other.waiting(), 2u);

  OutputQueue fresh;
  fresh.giveRoom(q.takeRoom());  // an empty queue has little to give
  EXPECT_LT(fresh.room(), bytes.size());
  std::string big;
  big.reserve(bytes.size());
  big = "left over";
  fresh.giveRoom(std::move(big));
  EXPECT_GE(fresh.room(), bytes.size());
  EXPECT_EQ(fresh.waiting(), 0u) << "what the room held is dropped";
  EXPECT_TRUE(fresh.takeRoom().capacity() >= bytes.size());

  ASSERT_TRUE(other.append("cd", 2));
  EXPECT_TRUE(other.takeRoom().empty()) << "no room is handed out while bytes wait";
  EXPECT_EQ(other.waiting(), 4u);
}

}  // namespace
}  // namespace qv::net
