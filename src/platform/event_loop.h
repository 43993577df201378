// The event loop: non-blocking TCP sockets that report readiness as events,
// posted events, timers and asynchronous name lookups, all delivered on the
// loop thread. Built on libuv.
//
// Event semantics (each socket reports to the receiver given to select()):
//  - read (1) is level-triggered: reported on every loop turn while unread
//    bytes wait, so a handler that reads part of them is called again;
//  - write (2) is edge-style: once when the socket first becomes writable
//    after select() with the write bit, then once after a send() that would
//    block, when the socket has drained;
//  - accept (8): a connection waits on a listening socket;
//  - connect (16): a connection attempt has ended; the error is 0 on success;
//  - close (32): the peer closed (error 0) or reset (error set), reported
//    only after every byte before it has been read; no event follows it.
// Error codes are errno values, 0 for success.
//
// Socket handles are never reused during the life of the loop, so anything
// that still holds an old handle can never match a later connection.
// Creating a loop makes the process ignore SIGPIPE: a peer that resets never
// ends it, whichever call wrote to the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/inet.h"

struct uv_loop_s;
struct uv_async_s;

namespace qv::platform {

using Socket = std::int32_t;
inline constexpr Socket kInvalidSocket = -1;
using LookupHandle = std::uint32_t;  // 0 is never a handle

enum SocketEvent : int {
  kEventRead = 1,
  kEventWrite = 2,
  kEventAccept = 8,
  kEventConnect = 16,
  kEventClose = 32,
};

// Whoever owns a socket receives its events.
class SocketReceiver {
 public:
  virtual void onSocketEvent(Socket socket, int event, int error) = 0;

 protected:
  ~SocketReceiver() = default;
};

// Whoever started a name lookup receives its end.
class LookupReceiver {
 public:
  // A lookup started by lookup() has ended; `address` is the first IPv4
  // address found (valid when error is 0).
  virtual void onLookupDone(LookupHandle handle, int error, std::uint32_t address) = 0;

 protected:
  ~LookupReceiver() = default;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // closes every socket still open
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  uv_loop_s* uv() const { return loop_; }

  // Runs until stop() is called (or nothing is left to run).
  void run();
  // Runs one turn; waits for an event when `wait` is true.
  void runOnce(bool wait);
  void stop();

  // --- sockets -----------------------------------------------------------
  Socket tcpSocket();  // kInvalidSocket on failure
  bool bind(Socket socket, const Endpoint& local);
  bool listen(Socket socket, int backlog);
  // kInvalidSocket when nothing could be accepted; `peer` may be null.
  Socket accept(Socket listener, Endpoint* peer);
  // Starts a non-blocking connection attempt; its end is reported as a
  // connect event (also when the attempt fails at once).
  void connect(Socket socket, const Endpoint& remote);
  // Bytes taken, or -1 (nothing sent: would block, or an error). A send
  // that would block arms one write event for when the socket drains.
  int send(Socket socket, const void* data, std::size_t size);
  // Sends up to `size` bytes of an open file from `offset` without copying
  // them through the caller: the bytes taken; 0 when the file has no byte at
  // `offset`; kSendWouldBlock (nothing sent, a write event armed as for
  // send); kSendFailed on any other error of the socket or the file.
  static constexpr long kSendWouldBlock = -1;
  static constexpr long kSendFailed = -2;
  long sendFile(Socket socket, int file, std::uint64_t offset, std::size_t size);
  // Bytes read; 0 at the end of the stream; -1 when nothing is there or on error.
  int recv(Socket socket, void* buffer, std::size_t size);
  void close(Socket socket);
  // Two connected stream sockets in memory (a Unix socket pair), for tests
  // and benchmarks; false when the system refuses.
  bool socketPair(Socket* a, Socket* b);
  bool localEndpoint(Socket socket, Endpoint* out) const;
  bool isOpen(Socket socket) const;
  std::size_t openSocketCount() const { return sockets_.size(); }

  // --- activity ------------------------------------------------------------
  // How many events the loop has handed out so far: socket and posted
  // events, lookups' ends, wake-ups from other threads, input read. Timers do
  // not count. Whoever sleeps while idle compares it with what it saw last
  // to learn whether anything happened meanwhile.
  std::uint64_t activity() const { return activity_; }
  // Counts one event that reached the loop by other means than a socket.
  void noteActivity() { ++activity_; }

  // Chooses the events the socket reports, and to whom. A mask of 0 stops
  // all reports. Selecting again with another receiver hands the socket over:
  // events still queued for it go to the new receiver.
  void select(Socket socket, int mask, SocketReceiver* receiver);
  // Queues an event for the socket's receiver, delivered after everything
  // already queued; dropped when the socket is closed before delivery.
  void post(Socket socket, int event, int error = 0);

  // --- name lookups ------------------------------------------------------
  // Starts an asynchronous IPv4 lookup; the receiver's onLookupDone follows
  // on the loop thread.
  LookupHandle lookup(const std::string& host, LookupReceiver* receiver);

  // Forgets a receiver that is going away: its sockets stop reporting, or
  // its pending lookups end without a report.
  void detach(SocketReceiver* receiver);
  void detachLookups(LookupReceiver* receiver);

 private:
  struct SocketRec;
  struct LookupReq;
  struct Posted {
    Socket socket;
    int event;
    int error;
    LookupHandle lookup;             // non-zero: a lookup that failed to start
    LookupReceiver* lookupReceiver;  // for lookups only
  };
  friend struct SocketRec;

  SocketRec* find(Socket socket) const;
  Socket adopt(int fd, int state);
  void updatePoll(SocketRec& rec);
  void onPoll(SocketRec& rec, int status, int events);
  void deliver(SocketRec& rec, int event, int error);
  void drainPosted();
  void onLookupFinished(LookupReq* req, int status, std::uint32_t address);

  uv_loop_s* loop_;
  uv_async_s* wake_;
  Socket nextSocket_ = 1;
  LookupHandle nextLookup_ = 1;
  std::unordered_map<Socket, SocketRec*> sockets_;
  std::unordered_map<LookupHandle, LookupReq*> lookups_;
  std::deque<Posted> posted_;
  int spareFd_ = -1;  // kept to shed connections when file descriptors run out
  std::uint64_t activity_ = 0;
};

// A repeating timer on the loop (first call one period after start()).
class Timer {
 public:
  Timer(EventLoop& loop, std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void start(std::uint64_t periodMs);
  void startOnce(std::uint64_t delayMs);
  void stop();

 private:
  struct Impl;
  Impl* impl_;  // freed by libuv's close callback
};

// Calls back twice on every turn of the loop: right after the turn's events
// (also when the turn was one non-blocking run, as inside Qt), and just
// before the loop waits for the next ones (after whatever code outside the
// loop did meanwhile). A timer the callback starts counts for the next wait.
// It does not keep the loop running.
class TurnWatcher {
 public:
  TurnWatcher(EventLoop& loop, std::function<void()> callback);
  ~TurnWatcher();
  TurnWatcher(const TurnWatcher&) = delete;
  TurnWatcher& operator=(const TurnWatcher&) = delete;

 private:
  struct Impl;
  Impl* impl_;  // freed by libuv's close callback
};

// Reads a file descriptor (standard input) inside the loop, without
// blocking it: pipes and terminals are polled, regular files read in turns.
// The callback gets each chunk; an empty chunk means end of input (then no
// more calls). pause()/resume() hold back reading while the reader's owner
// is busy.
class InputReader {
 public:
  InputReader(EventLoop& loop, int fd, std::function<void(std::string_view)> onData);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  void pause();
  void resume();

 private:
  struct Impl;
  Impl* impl_;
};

// Calls back on the loop thread when the process receives a signal.
class SignalWatcher {
 public:
  SignalWatcher(EventLoop& loop, int signum, std::function<void()> callback);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// Blocking IPv4 lookup of a name or dotted address; false when nothing is found.
bool lookupBlocking(const std::string& host, std::uint32_t* address);

// This computer's address: its host name looked up, the last address listed
// winning. False (and `address` untouched) when the name or lookup fails.
bool detectLocalAddress(std::uint32_t* address);

}  // namespace qv::platform
