/*
 * Exercises EventLoop over real loopback sockets. RecordingSink stands for every socket and lookup
 * receiver and logs each callback; its optional hook lets a test react inside the callback, the
 * way an owner would by accepting, reading or draining. Listener and connectedPair build a
 * connected client/server pair on an ephemeral port. Each test turns the loop with waitFor, runFor
 * or runOnce on the test thread and then checks what the sink recorded, which covers event counts,
 * ordering, ownership hand-over, posted events and activity counting.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/wait_for.h"

namespace qv::platform {
namespace {

using test::waitFor;

// Computed at compile time, since addressFromOctets is used in a constexpr.
constexpr std::uint32_t kLoopback = addressFromOctets(127, 0, 0, 1);

// One recorded callback. `error` is 0 after a successful connect and non-zero after a failed one,
// as the tests check.
struct Event {
  Socket socket;
  int event;
  int error;
};

// Records every event; an optional hook runs on each.
struct RecordingSink final : SocketReceiver, LookupReceiver {
  // Every socket callback in order of delivery, the only record the tests inspect afterwards.
  std::vector<Event> events;
  std::vector<std::pair<LookupHandle, std::uint32_t>> lookups;
  // Kept in step with `lookups`, so index i of both vectors describes the same completion.
  std::vector<int> lookupErrors;
  // The thread of the most recent lookup completion, compared with the test's own thread.
  std::thread::id lookupThread;
  std::function<void(Socket, int, int)> hook;

  // The event is recorded before the hook runs, so a count() made inside the hook already includes
  // it.
  void onSocketEvent(Socket s, int event, int error) override {
    events.push_back({s, event, error});
    if (hook) hook(s, event, error);
  }
  void onLookupDone(LookupHandle h, int error, std::uint32_t address) override {
    lookups.emplace_back(h, address);
    lookupErrors.push_back(error);
    lookupThread = std::this_thread::get_id();
  }
  // Counts exact matches of both socket and event value; the bool comparison adds 0 or 1 per
  // entry.
  int count(Socket s, int event) const {
    int n = 0;
    for (const Event& e : events) n += e.socket == s && e.event == event;
    return n;
  }
};

// A listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  // Port 0 is requested at bind, and localEndpoint reads back the port the system chose.
  EventLoop& loop;
  Socket socket;
  std::uint16_t port = 0;
  Listener(EventLoop& l, SocketReceiver* sink) : loop(l), socket(l.tcpSocket()) {
    EXPECT_TRUE(loop.bind(socket, {kLoopback, 0}));
    EXPECT_TRUE(loop.listen(socket, 10));
    Endpoint local;
    EXPECT_TRUE(loop.localEndpoint(socket, &local));
    port = local.port;
    loop.select(socket, kEventAccept, sink);
  }
};

// Connects a client to a fresh listener and accepts it: {client, server}.
std::pair<Socket, Socket> connectedPair(EventLoop& loop, RecordingSink& sink) {
  // The listener is local, so it closes when this function returns; the accepted server socket
  // outlives it.
  Listener listener(loop, &sink);
  Socket client = loop.tcpSocket();
  // The client is selected before connect() so that the outcome is reported as a kEventConnect.
  loop.select(client, kEventRead | kEventConnect | kEventClose, &sink);
  loop.connect(client, {kLoopback, listener.port});
  Socket server = kInvalidSocket;
  sink.hook = [&](Socket s, int event, int) {
    if (s == listener.socket && event == kEventAccept) server = loop.accept(s, nullptr);
  };
  // Waits for both sides at once: an accepted server handle and exactly one connect event on the
  // client.
  EXPECT_TRUE(waitFor(
      loop, [&] { return server != kInvalidSocket && sink.count(client, kEventConnect) == 1; }));
  sink.hook = nullptr;
  loop.close(listener.socket);
  return {client, server};
}

TEST(EventLoop, ConnectSucceedsOrReportsItsError) {
  EventLoop loop;
  RecordingSink sink;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, sink);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_EQ(sink.events.back().error, 0);

  // A port nobody listens on: the attempt ends with an error event.
  Socket probe = loop.tcpSocket();
  // A listener is opened and closed so that its port is free the moment it is reused as a refused
  // target.
  Endpoint free;
  {
    Listener gone(loop, &sink);
    free = {kLoopback, gone.port};
    loop.close(gone.socket);
  }
  Socket refused = loop.tcpSocket();
  loop.select(refused, kEventRead | kEventConnect | kEventClose, &sink);
  loop.connect(refused, free);
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(refused, kEventConnect) == 1; }));
  // A refused connect shows up as a kEventConnect carrying a non-zero error, not as a close.
  EXPECT_NE(sink.events.back().error, 0);
  // An address that cannot be reached at all fails the same way, never at once.
  Socket none = loop.tcpSocket();
  loop.select(none, kEventRead | kEventConnect | kEventClose, &sink);
  loop.connect(none, {kAddressNone, 6346});
  // Checked right after connect(): even an unreachable address yields no event inside the call,
  // only on a later turn.
  EXPECT_EQ(sink.count(none, kEventConnect), 0);
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(none, kEventConnect) == 1; }));
  EXPECT_NE(sink.events.back().error, 0);
  loop.close(probe);
}

TEST(EventLoop, WriteEventOnceAfterSelectAndOnceAfterABlockedSend) {
  EventLoop loop;
  RecordingSink sink;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, sink);
  loop.select(server, kEventRead | kEventWrite | kEventClose, &sink);
  // A freshly selected, connected socket reports writable once. The extra turns below show it is
  // not re-reported each turn.
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(server, kEventWrite) == 1; }));
  test::runFor(loop, 30);
  EXPECT_EQ(sink.count(server, kEventWrite), 1) << "a writable socket reports once, not per turn";

  // Fill the socket until a send would block.
  std::vector<char> chunk(65536, 'x');
  std::size_t queued = 0;
  // Sends until send() returns a negative value, the would-block signal; `queued` is the total the
  // socket accepted.
  while (true) {
    const int n = loop.send(server, chunk.data(), chunk.size());
    if (n < 0) break;
    queued += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(sink.count(server, kEventWrite), 1);
  // The client drains; the server then hears exactly one more write event.
  std::size_t drained = 0;
  // Each read event drains the client completely, which frees the server's buffer.
  sink.hook = [&](Socket s, int event, int) {
    if (s != client || event != kEventRead) return;
    int n;
    while ((n = loop.recv(client, chunk.data(), chunk.size())) > 0) drained += n;
  };
  // Only after a send has blocked does draining bring a second write event, and no third follows.
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(server, kEventWrite) == 2; }));
  ASSERT_TRUE(waitFor(loop, [&] { return drained == queued; }));
  test::runFor(loop, 30);
  EXPECT_EQ(sink.count(server, kEventWrite), 2);
}

TEST(EventLoop, SendFileSendsTheFileFromAnOffsetAndBlocksLikeSend) {
  EventLoop loop;
  RecordingSink sink;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, sink);
  loop.select(server, kEventRead | kEventWrite | kEventClose, &sink);

  // 16 MiB, more than the socket takes before blocking. The byte pattern i*7 + i/251 varies along
  // the file, so reading from a wrong offset would fail the final comparison.
  std::string contents(16 << 20, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<char>(i * 7 + i / 251);
  char path[] = "/tmp/qv-sendfile-XXXXXX";
  // The name is unlinked at once. The descriptor stays usable, and the file disappears when it is
  // closed at the end of the test.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ASSERT_EQ(::write(file, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));

  // An offset equal to the file size sends nothing and returns 0. A bad socket returns kSendFailed
  // instead.
  EXPECT_EQ(loop.sendFile(server, file, contents.size(), 8192), 0) << "nothing at the end";
  EXPECT_EQ(loop.sendFile(kInvalidSocket, file, 0, 8192), EventLoop::kSendFailed);

  // From byte 1000 until the socket is full: the socket must block before
  // 16 MiB are taken, and then report one write event once drained.
  std::uint64_t offset = 1000;
  // sendFile returns the bytes sent, 0 at the end of the file, or a negative code. The loop
  // advances `offset` until one of the last two.
  long n;
  while ((n = loop.sendFile(server, file, offset, 65536)) > 0) offset += n;
  // The socket must fill before the 16 MiB run out, so the loop ends on would-block, not at the
  // end of the file.
  ASSERT_EQ(n, EventLoop::kSendWouldBlock);
  const int writesBefore = sink.count(server, kEventWrite);
  std::string received;
  sink.hook = [&](Socket s, int event, int) {
    if (s != client || event != kEventRead) return;
    char buffer[65536];
    int got;
    while ((got = loop.recv(client, buffer, sizeof buffer)) > 0) received.append(buffer, got);
  };
  // A write event newer than the recorded count marks the drain, and sending resumes from
  // `offset`.
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(server, kEventWrite) > writesBefore; }));
  while ((n = loop.sendFile(server, file, offset, 65536)) > 0) offset += n;
  // Everything from byte 1000 up to the final offset must arrive, byte for byte.
  ASSERT_TRUE(waitFor(loop, [&] { return received.size() == offset - 1000; }));
  EXPECT_EQ(received, contents.substr(1000, offset - 1000));
  ::close(file);
}

TEST(EventLoop, ReadIsLevelTriggeredAndCloseComesAfterTheLastByte) {
  EventLoop loop;
  RecordingSink sink;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, sink);
  loop.select(server, kEventRead | kEventClose, &sink);
  const std::string message = "hello, gnutella";
  ASSERT_EQ(loop.send(client, message.data(), message.size()), static_cast<int>(message.size()));
  // The close follows the send at once, so the data and the end of the stream are pending
  // together.
  loop.close(client);

  // Read two bytes per event: the rest must keep being reported.
  std::string got;
  bool closeSeenEarly = false;
  // Only two bytes are read per event. The rest of the 15-byte message arrives only if read stays
  // reported while data remains.
  sink.hook = [&](Socket s, int event, int) {
    if (s != server) return;
    if (event == kEventRead) {
      char buffer[2];
      const int n = loop.recv(server, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    } else if (event == kEventClose) {
      // Records whether the close came before the whole message had been read.
      closeSeenEarly = got.size() != message.size();
    }
  };
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(server, kEventClose) == 1; }));
  EXPECT_EQ(got, message);
  EXPECT_FALSE(closeSeenEarly);
  test::runFor(loop, 30);
  EXPECT_EQ(sink.count(server, kEventClose), 1);
  EXPECT_EQ(sink.events.back().event, kEventClose) << "nothing follows a close";
}

// A peer that resets the connection while our bytes are unread in its
// buffer: what it sent before may still be read, and the close comes after
// it, however little each read takes (the poll reports an error first).
TEST(EventLoop, CloseComesAfterAResetWithBytesStillToRead) {
  EventLoop loop;
  RecordingSink sink;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, sink);
  // The client stops selecting read, so the bytes the server sends it stay unread.
  loop.select(client, kEventClose, &sink);
  const std::string message(4096, 'q');
  ASSERT_EQ(loop.send(client, message.data(), message.size()), static_cast<int>(message.size()));
  ASSERT_EQ(loop.send(server, "unread", 6), 6);
  // Lets "unread" reach the client before it closes. Closing with bytes unread makes that close a
  // reset.
  test::runFor(loop, 30);
  loop.close(client);  // unread bytes: a reset, not an orderly end

  int reads = 0;
  // Each read event takes only two bytes, leaving most of the 4096 still pending when the reset is
  // seen.
  sink.hook = [&](Socket s, int event, int) {
    if (s != server || event != kEventRead) return;
    char buffer[2];
    ++reads;
    loop.recv(server, buffer, sizeof buffer);
  };
  // The server is selected only now, so the data and the reset are both waiting at the first poll.
  loop.select(server, kEventRead | kEventClose, &sink);
  ASSERT_TRUE(waitFor(loop, [&] { return sink.count(server, kEventClose) == 1; }))
      << reads << " reads";
  EXPECT_EQ(sink.events.back().event, kEventClose);
}

// A socket handed over mid-stream: what its first owner did not read, and
// an event posted before the hand-over, reach the new owner and only it.
TEST(EventLoop, ASocketSelectedByANewReceiverReportsOnlyToIt) {
  EventLoop loop;
  RecordingSink first, second;
  Socket client, server;
  std::tie(client, server) = connectedPair(loop, first);
  std::string firstGot, secondGot;
  // Builds a hook that appends up to four bytes per read event to `into`. `server` is captured by
  // value and the target string by reference.
  const auto reader = [&](std::string& into) {
    return [&loop, &into, server](Socket s, int event, int) {
      if (s != server || event != kEventRead) return;
      char buffer[4];
      const int n = loop.recv(server, buffer, sizeof buffer);
      if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    };
  };
  first.hook = reader(firstGot);
  second.hook = reader(secondGot);
  loop.select(server, kEventRead | kEventClose, &first);
  ASSERT_EQ(loop.send(client, "GET ", 4), 4);
  ASSERT_TRUE(waitFor(loop, [&] { return firstGot == "GET "; }));

  ASSERT_EQ(loop.send(client, "/get/1/a.mp3", 12), 12);
  // Posted before re-selecting. The test expects this event to go to `second`, the new owner.
  loop.post(server, kEventWrite);
  loop.select(server, kEventRead | kEventClose, &second);
  // A snapshot of the first owner's events, to show it hears nothing after the hand-over.
  const std::size_t firstEvents = first.events.size();
  ASSERT_TRUE(waitFor(loop, [&] { return secondGot == "/get/1/a.mp3"; }));
  loop.close(client);
  ASSERT_TRUE(waitFor(loop, [&] { return second.count(server, kEventClose) == 1; }));
  EXPECT_EQ(first.events.size(), firstEvents)
      << "the first owner hears nothing after the hand-over";
  EXPECT_EQ(firstGot, "GET ");
  EXPECT_EQ(second.count(server, kEventWrite), 1) << "the posted event follows the socket";
}

TEST(EventLoop, PostedEventsArriveInOrderAndNotForClosedSockets) {
  EventLoop loop;
  RecordingSink sink;
  // Unconnected sockets are enough, since posted events need no connection.
  Socket a = loop.tcpSocket();
  Socket b = loop.tcpSocket();
  loop.select(a, kEventRead | kEventClose, &sink);
  loop.select(b, kEventRead | kEventClose, &sink);
  loop.post(a, kEventWrite);
  loop.post(b, kEventWrite, 7);
  loop.post(a, kEventRead);
  loop.post(b, kEventRead);
  // `b` is closed before the loop turns, so both of its posted events are dropped and only `a`'s
  // two arrive, in the order posted.
  loop.close(b);
  EXPECT_TRUE(sink.events.empty()) << "posted events are never delivered inside post()";
  ASSERT_TRUE(waitFor(loop, [&] { return sink.events.size() == 2; }));
  // More turns pass to make sure nothing for `b` shows up late.
  test::runFor(loop, 20);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].event, kEventWrite);
  EXPECT_EQ(sink.events[1].event, kEventRead);
  EXPECT_EQ(sink.events[0].socket, a);
}

// What a servent that sleeps relies on: every event counts as activity, and
// a turn watcher hears of it within the same non-blocking turn (the only
// kind a window's loop runs), and again before the loop waits after code
// outside it ran.
TEST(EventLoop, ATurnWatcherRunsAfterTheTurnsEventsAndEventsCountAsActivity) {
  EventLoop loop;
  RecordingSink sink;
  const auto [client, server] = connectedPair(loop, sink);
  loop.select(server, kEventRead | kEventClose, &sink);
  std::vector<std::string> order;
  sink.hook = [&](Socket, int event, int) {
    if (event == kEventRead) order.push_back("read");
  };
  // The callback runs at each turn boundary that the expected sequence below checks.
  TurnWatcher watcher(loop, [&] { order.push_back("turn"); });

  const std::uint64_t before = loop.activity();
  ASSERT_EQ(loop.send(client, "x", 1), 1);
  // Turns the loop without blocking. `order` is cleared before each turn, so once a read appears
  // it holds that turn's sequence alone.
  while (std::find(order.begin(), order.end(), "read") == order.end()) {
    order.clear();
    loop.runOnce(false);
  }
  // The watcher runs both before and after the turn's read event.
  EXPECT_EQ(order, (std::vector<std::string>{"turn", "read", "turn"}));
  EXPECT_GT(loop.activity(), before);

  // A timer alone is no activity.
  char byte = 0;
  // The byte is consumed so the read stops being reported, leaving only timers to run.
  ASSERT_EQ(loop.recv(server, &byte, 1), 1);
  const std::uint64_t quiet = loop.activity();
  test::runFor(loop, 20);
  EXPECT_EQ(loop.activity(), quiet);
}

TEST(EventLoop, SocketHandlesAreNeverReused) {
  EventLoop loop;
  std::set<Socket> seen;
  // Each of the 200 handles must be new to the set even though the one before it was closed. A
  // closed handle reports not open, and sending on it returns -1.
  for (int i = 0; i < 200; ++i) {
    Socket s = loop.tcpSocket();
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_TRUE(seen.insert(s).second) << "handle " << s << " handed out twice";
    loop.close(s);
    EXPECT_FALSE(loop.isOpen(s));
    EXPECT_EQ(loop.send(s, "x", 1), -1);
  }
  EXPECT_EQ(loop.openSocketCount(), 0u);
}

TEST(EventLoop, LookupsCompleteOnTheLoopThread) {
  EventLoop loop;
  RecordingSink sink;
  const LookupHandle good = loop.lookup("localhost", &sink);
  // An empty name serves as a lookup that fails. Completions may come in either order, so they are
  // matched by handle.
  const LookupHandle bad = loop.lookup("", &sink);
  EXPECT_NE(good, 0u);
  EXPECT_NE(good, bad);
  ASSERT_TRUE(waitFor(loop, [&] { return sink.lookups.size() == 2; }));
  EXPECT_EQ(sink.lookupThread, std::this_thread::get_id());
  for (std::size_t i = 0; i < 2; ++i) {
    if (sink.lookups[i].first == good) {
      EXPECT_EQ(sink.lookupErrors[i], 0);
      EXPECT_EQ(sink.lookups[i].second, kLoopback);
    } else {
      EXPECT_EQ(sink.lookups[i].first, bad);
      EXPECT_NE(sink.lookupErrors[i], 0);
    }
  }
}

TEST(EventLoop, DetachedSinkHearsNothingMore) {
  EventLoop loop;
  RecordingSink sink;
  Socket s = loop.tcpSocket();
  loop.select(s, kEventRead | kEventClose, &sink);
  // A posted event and a pending lookup are both outstanding when the sink detaches, and neither
  // may reach it afterwards.
  loop.post(s, kEventWrite);
  loop.lookup("localhost", &sink);
  loop.detach(&sink);
  loop.detachLookups(&sink);
  test::runFor(loop, 50);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(sink.lookups.empty());
}

}  // namespace
}  // namespace qv::platform
