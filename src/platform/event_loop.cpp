#include "platform/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace qv::platform {

namespace {

sockaddr_in toSockaddr(const Endpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.port);
  const std::uint32_t a = endpoint.address;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&sa.sin_addr.s_addr);
  bytes[0] = static_cast<std::uint8_t>(a);
  bytes[1] = static_cast<std::uint8_t>(a >> 8);
  bytes[2] = static_cast<std::uint8_t>(a >> 16);
  bytes[3] = static_cast<std::uint8_t>(a >> 24);
  return sa;
}

std::uint32_t addressOf(const in_addr& in) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in.s_addr);
  return addressFromOctets(b[0], b[1], b[2], b[3]);
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
  return Endpoint{addressOf(sa.sin_addr), ntohs(sa.sin_port)};
}

// The IPv4 addresses of a lookup's answer, in the order it lists them.
std::vector<std::uint32_t> ipv4Addresses(const addrinfo* list) {
  std::vector<std::uint32_t> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      out.push_back(addressOf(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
    }
  }
  return out;
}

// A blocking lookup of IPv4 stream addresses; empty when nothing is found.
std::vector<std::uint32_t> lookupAddresses(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return {};
  std::vector<std::uint32_t> out = ipv4Addresses(res);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// One open socket. Freed only in libuv's close callback, so a record stays
// readable for the rest of an event callback that closed it.
struct EventLoop::SocketRec {
  enum class State { Fresh, Listening, Connecting, Open, Ended };

  EventLoop* loop = nullptr;
  Socket handle = kInvalidSocket;
  int fd = -1;
  uv_poll_t poll{};
  State state = State::Fresh;
  int mask = 0;
  SocketReceiver* receiver = nullptr;
  bool wantWrite = false;   // one write event owed once the socket is writable
  bool readParked = false;  // data waits but the mask has no read bit
  bool closed = false;
  int armed = 0;  // uv events currently polled
};

struct EventLoop::LookupReq {
  uv_getaddrinfo_t req{};
  EventLoop* loop = nullptr;
  LookupHandle handle = 0;
  LookupReceiver* receiver = nullptr;
};

EventLoop::EventLoop() : loop_(new uv_loop_t), wake_(new uv_async_t) {
  uv_loop_init(loop_);
  loop_->data = this;
  uv_async_init(loop_, wake_, [](uv_async_t* async) {
    static_cast<EventLoop*>(async->loop->data)->drainPosted();
  });
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // sendfile() has no MSG_NOSIGNAL: a peer that resets must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

EventLoop::~EventLoop() {
  std::vector<Socket> open;
  open.reserve(sockets_.size());
  for (const auto& [handle, rec] : sockets_) open.push_back(handle);
  for (Socket s : open) close(s);
  for (auto& [handle, req] : lookups_) {
    req->receiver = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(&req->req));
  }
  uv_close(reinterpret_cast<uv_handle_t*>(wake_),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
  // Let the close callbacks and any lookup still in the thread pool finish.
  uv_run(loop_, UV_RUN_DEFAULT);
  uv_loop_close(loop_);
  delete loop_;
  if (spareFd_ >= 0) ::close(spareFd_);
}

void EventLoop::run() { uv_run(loop_, UV_RUN_DEFAULT); }

void EventLoop::runOnce(bool wait) { uv_run(loop_, wait ? UV_RUN_ONCE : UV_RUN_NOWAIT); }

void EventLoop::stop() { uv_stop(loop_); }

EventLoop::SocketRec* EventLoop::find(Socket socket) const {
  auto it = sockets_.find(socket);
  return it == sockets_.end() ? nullptr : it->second;
}

bool EventLoop::isOpen(Socket socket) const { return find(socket) != nullptr; }

Socket EventLoop::adopt(int fd, int state) {
  auto* rec = new SocketRec;
  if (uv_poll_init_socket(loop_, &rec->poll, fd) != 0) {
    ::close(fd);
    delete rec;
    return kInvalidSocket;
  }
  rec->loop = this;
  rec->fd = fd;
  rec->handle = nextSocket_++;
  rec->poll.data = rec;
  rec->state = static_cast<SocketRec::State>(state);
  sockets_.emplace(rec->handle, rec);
  return rec->handle;
}

Socket EventLoop::tcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  return adopt(fd, static_cast<int>(SocketRec::State::Fresh));
}

bool EventLoop::socketPair(Socket* a, Socket* b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const int open = static_cast<int>(SocketRec::State::Open);
  *a = adopt(fds[0], open);
  *b = adopt(fds[1], open);
  if (*a == kInvalidSocket || *b == kInvalidSocket) {
    close(*a);
    close(*b);
    return false;
  }
  return true;
}

bool EventLoop::bind(Socket socket, const Endpoint& local) {
  SocketRec* rec = find(socket);
  if (!rec) return false;
  const int one = 1;
  ::setsockopt(rec->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = toSockaddr(local);
  return ::bind(rec->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool EventLoop::listen(Socket socket, int backlog) {
  SocketRec* rec = find(socket);
  if (!rec || ::listen(rec->fd, backlog) != 0) return false;
  rec->state = SocketRec::State::Listening;
  updatePoll(*rec);
  return true;
}

Socket EventLoop::accept(Socket listener, Endpoint* peer) {
  SocketRec* lrec = find(listener);
  if (!lrec || lrec->state != SocketRec::State::Listening) return kInvalidSocket;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd =
      ::accept4(lrec->fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
    // Out of descriptors: the waiting connection would keep the listener
    // readable forever. Shed it with the spare descriptor.
    ::close(spareFd_);
    const int shed = ::accept(lrec->fd, nullptr, nullptr);
    if (shed >= 0) ::close(shed);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return kInvalidSocket;
  }
  if (fd < 0) return kInvalidSocket;
  const Socket s = adopt(fd, static_cast<int>(SocketRec::State::Open));
  if (s != kInvalidSocket && peer) *peer = fromSockaddr(sa);
  return s;
}

void EventLoop::connect(Socket socket, const Endpoint& remote) {
  SocketRec* rec = find(socket);
  if (!rec) return;
  const sockaddr_in sa = toSockaddr(remote);
  if (::connect(rec->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    rec->state = SocketRec::State::Open;
    updatePoll(*rec);
    post(socket, kEventConnect, 0);
  } else if (errno == EINPROGRESS) {
    rec->state = SocketRec::State::Connecting;
    updatePoll(*rec);
  } else {
    // Reported like any other failed attempt: as a connect event, later.
    const int error = errno;
    rec->state = SocketRec::State::Ended;
    updatePoll(*rec);
    post(socket, kEventConnect, error);
  }
}

int EventLoop::send(Socket socket, const void* data, std::size_t size) {
  SocketRec* rec = find(socket);
  if (!rec) return -1;
  const ssize_t n = ::send(rec->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      rec->wantWrite = true;
      updatePoll(*rec);
    }
    return -1;
  }
  return static_cast<int>(n);
}

long EventLoop::sendFile(Socket socket, int file, std::uint64_t offset, std::size_t size) {
  SocketRec* rec = find(socket);
  if (!rec) return kSendFailed;
  auto at = static_cast<off_t>(offset);
  ssize_t n = ::sendfile(rec->fd, file, &at, size);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system that cannot splice: read and send instead.
    std::array<char, 8192> buffer;
    ssize_t got;
    do {
      got = ::pread(file, buffer.data(), std::min(size, buffer.size()), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got == 0 ? 0 : kSendFailed;
    n = ::send(rec->fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    rec->wantWrite = true;
    updatePoll(*rec);
    return kSendWouldBlock;
  }
  return kSendFailed;
}

int EventLoop::recv(Socket socket, void* buffer, std::size_t size) {
  SocketRec* rec = find(socket);
  if (!rec) return -1;
  const ssize_t n = ::recv(rec->fd, buffer, size, MSG_DONTWAIT);
  return n < 0 ? -1 : static_cast<int>(n);
}

void EventLoop::close(Socket socket) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) return;
  SocketRec* rec = it->second;
  sockets_.erase(it);
  rec->closed = true;
  rec->receiver = nullptr;
  const int fd = rec->fd;
  rec->fd = -1;
  // Stop watching before the descriptor is released: libuv forgets the fd
  // inside uv_close, and a later socket may get the same number at once.
  uv_close(reinterpret_cast<uv_handle_t*>(&rec->poll),
           [](uv_handle_t* h) { delete static_cast<SocketRec*>(h->data); });
  ::close(fd);
}

bool EventLoop::localEndpoint(Socket socket, Endpoint* out) const {
  SocketRec* rec = find(socket);
  if (!rec) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(rec->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  *out = fromSockaddr(sa);
  return true;
}

void EventLoop::select(Socket socket, int mask, SocketReceiver* receiver) {
  SocketRec* rec = find(socket);
  if (!rec) return;
  rec->mask = mask;
  rec->receiver = mask ? receiver : nullptr;
  rec->readParked = false;
  if (mask & kEventWrite) rec->wantWrite = true;
  updatePoll(*rec);
}

void EventLoop::post(Socket socket, int event, int error) {
  posted_.push_back(Posted{socket, event, error, 0, nullptr});
  uv_async_send(wake_);
}

void EventLoop::drainPosted() {
  // Only what is queued now; events posted by these handlers wait for the
  // next turn, behind anything else that became ready.
  std::deque<Posted> batch;
  batch.swap(posted_);
  for (const Posted& p : batch) {
    if (p.lookup != 0) {
      ++activity_;
      if (p.lookupReceiver) p.lookupReceiver->onLookupDone(p.lookup, p.error, 0);
      continue;
    }
    SocketRec* rec = find(p.socket);
    if (rec && rec->receiver) deliver(*rec, p.event, p.error);
  }
}

void EventLoop::updatePoll(SocketRec& rec) {
  if (rec.closed) return;
  int events = 0;
  if (rec.receiver && rec.mask) {
    switch (rec.state) {
      case SocketRec::State::Listening:
        if (rec.mask & kEventAccept) events = UV_READABLE;
        break;
      case SocketRec::State::Connecting:
        events = UV_WRITABLE;
        break;
      case SocketRec::State::Open:
        if ((rec.mask & (kEventRead | kEventClose)) && !rec.readParked) events |= UV_READABLE;
        if ((rec.mask & kEventWrite) && rec.wantWrite) events |= UV_WRITABLE;
        break;
      case SocketRec::State::Fresh:
      case SocketRec::State::Ended:
        break;
    }
  }
  if (events == rec.armed) return;
  rec.armed = events;
  if (events == 0) {
    uv_poll_stop(&rec.poll);
  } else {
    uv_poll_start(&rec.poll, events, [](uv_poll_t* poll, int status, int ev) {
      auto* r = static_cast<SocketRec*>(poll->data);
      r->loop->onPoll(*r, status, ev);
    });
  }
}

void EventLoop::deliver(SocketRec& rec, int event, int error) {
  ++activity_;
  if (SocketReceiver* receiver = rec.receiver) receiver->onSocketEvent(rec.handle, event, error);
}

void EventLoop::onPoll(SocketRec& rec, int status, int events) {
  using State = SocketRec::State;
  if (rec.closed) return;
  // On an error (a reset, say) libuv has stopped watching the descriptor
  // before this call: it must be started again for whatever is still to be
  // read and for the close, or the socket would never be heard of again.
  if (status < 0) rec.armed = 0;
  if (rec.state == State::Connecting) {
    int error = 0;
    socklen_t len = sizeof error;
    if (status < 0 || ::getsockopt(rec.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = status < 0 ? -status : errno;
    }
    rec.state = error ? State::Ended : State::Open;
    updatePoll(rec);
    if (rec.mask & kEventConnect) deliver(rec, kEventConnect, error);
    if (!rec.closed) updatePoll(rec);
    return;
  }
  if (rec.state == State::Listening) {
    if (rec.mask & kEventAccept) deliver(rec, kEventAccept, status < 0 ? -status : 0);
    return;
  }
  if (rec.state != State::Open) return;

  if (events & (UV_READABLE | UV_DISCONNECT) || status < 0) {
    char probe;
    const ssize_t n = ::recv(rec.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      if (rec.mask & kEventRead) {
        deliver(rec, kEventRead, 0);
      } else {
        rec.readParked = true;  // nobody reads: stop polling until the next select()
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // The peer closed or reset, and everything before it has been read.
      const int error = n == 0 ? 0 : errno;
      rec.state = State::Ended;
      updatePoll(rec);
      if (rec.mask & kEventClose) deliver(rec, kEventClose, error);
      return;
    }
  }
  if (rec.closed || rec.state != State::Open) return;
  if ((events & UV_WRITABLE) && rec.wantWrite) {
    rec.wantWrite = false;
    updatePoll(rec);
    if (rec.mask & kEventWrite) deliver(rec, kEventWrite, 0);
    if (rec.closed) return;
  }
  updatePoll(rec);
}

LookupHandle EventLoop::lookup(const std::string& host, LookupReceiver* receiver) {
  auto* req = new LookupReq;
  req->loop = this;
  req->receiver = receiver;
  req->handle = nextLookup_++;
  if (nextLookup_ == 0) nextLookup_ = 1;
  req->req.data = req;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const int rc = uv_getaddrinfo(
      loop_, &req->req,
      [](uv_getaddrinfo_t* r, int st, addrinfo* res) {
        auto* q = static_cast<LookupReq*>(r->data);
        const std::vector<std::uint32_t> found =
            st == 0 ? ipv4Addresses(res) : std::vector<std::uint32_t>{};
        const std::uint32_t address = found.empty() ? 0 : found.front();
        uv_freeaddrinfo(res);
        const int error = st != 0 ? -st : (found.empty() ? ENOENT : 0);
        q->loop->onLookupFinished(q, error, address);
      },
      host.c_str(), nullptr, &hints);
  lookups_.emplace(req->handle, req);
  if (rc != 0) {
    // Could not even start (out of memory, bad name): still reported as a
    // failed lookup, on a later turn, never before lookup() returns.
    lookups_.erase(req->handle);
    const LookupHandle handle = req->handle;
    delete req;
    posted_.push_back(Posted{kInvalidSocket, 0, -rc, handle, receiver});
    uv_async_send(wake_);
    return handle;
  }
  return req->handle;
}

void EventLoop::onLookupFinished(LookupReq* req, int error, std::uint32_t address) {
  ++activity_;
  lookups_.erase(req->handle);
  LookupReceiver* receiver = req->receiver;
  const LookupHandle handle = req->handle;
  delete req;
  if (receiver) receiver->onLookupDone(handle, error, address);
}

void EventLoop::detach(SocketReceiver* receiver) {
  for (auto& [handle, rec] : sockets_) {
    if (rec->receiver == receiver) {
      rec->receiver = nullptr;
      updatePoll(*rec);
    }
  }
}

void EventLoop::detachLookups(LookupReceiver* receiver) {
  for (auto& [handle, req] : lookups_) {
    if (req->receiver == receiver) {
      req->receiver = nullptr;
      uv_cancel(reinterpret_cast<uv_req_t*>(&req->req));
    }
  }
  for (Posted& p : posted_) {
    if (p.lookupReceiver == receiver) p.lookupReceiver = nullptr;
  }
}

// --- Timer ------------------------------------------------------------------

struct Timer::Impl {
  uv_timer_t timer{};
  std::function<void()> callback;
};

Timer::Timer(EventLoop& loop, std::function<void()> callback) : impl_(new Impl) {
  impl_->callback = std::move(callback);
  uv_timer_init(loop.uv(), &impl_->timer);
  impl_->timer.data = impl_;
}

Timer::~Timer() {
  uv_timer_stop(&impl_->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->timer),
           [](uv_handle_t* h) { delete static_cast<Impl*>(h->data); });
}

void Timer::start(std::uint64_t periodMs) {
  // The loop's clock may be stale when called from outside a loop callback.
  uv_update_time(impl_->timer.loop);
  uv_timer_start(
      &impl_->timer, [](uv_timer_t* t) { static_cast<Impl*>(t->data)->callback(); }, periodMs,
      periodMs);
}

void Timer::startOnce(std::uint64_t delayMs) {
  uv_update_time(impl_->timer.loop);
  uv_timer_start(
      &impl_->timer, [](uv_timer_t* t) { static_cast<Impl*>(t->data)->callback(); }, delayMs, 0);
}

void Timer::stop() { uv_timer_stop(&impl_->timer); }

// --- TurnWatcher --------------------------------------------------------------

struct TurnWatcher::Impl {
  uv_check_t check{};
  uv_prepare_t prepare{};
  std::function<void()> callback;
  int pendingCloses = 2;
};

TurnWatcher::TurnWatcher(EventLoop& loop, std::function<void()> callback) : impl_(new Impl) {
  impl_->callback = std::move(callback);
  uv_check_init(loop.uv(), &impl_->check);
  uv_prepare_init(loop.uv(), &impl_->prepare);
  impl_->check.data = impl_;
  impl_->prepare.data = impl_;
  uv_check_start(&impl_->check, [](uv_check_t* c) { static_cast<Impl*>(c->data)->callback(); });
  uv_prepare_start(&impl_->prepare,
                   [](uv_prepare_t* p) { static_cast<Impl*>(p->data)->callback(); });
  uv_unref(reinterpret_cast<uv_handle_t*>(&impl_->check));
  uv_unref(reinterpret_cast<uv_handle_t*>(&impl_->prepare));
}

TurnWatcher::~TurnWatcher() {
  uv_check_stop(&impl_->check);
  uv_prepare_stop(&impl_->prepare);
  const auto closed = [](uv_handle_t* h) {
    auto* impl = static_cast<Impl*>(h->data);
    if (--impl->pendingCloses == 0) delete impl;
  };
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->check), closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->prepare), closed);
}

// --- InputReader --------------------------------------------------------------

struct InputReader::Impl {
  uv_poll_t poll{};
  uv_idle_t idle{};
  bool polled = false;  // pipes and terminals; regular files are read in idle turns
  bool paused = false;
  bool ended = false;
  int fd = -1;
  int pendingCloses = 0;
  std::function<void(std::string_view)> onData;

  void readSome() {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    static_cast<EventLoop*>(idle.loop->data)->noteActivity();  // the idle handle always has one
    if (n > 0) {
      onData(std::string_view(buffer, static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    ended = true;
    stopWatching();
    onData(std::string_view());
  }
  void stopWatching() {
    if (polled) {
      uv_poll_stop(&poll);
    } else {
      uv_idle_stop(&idle);
    }
  }
  void startWatching() {
    if (ended || paused) return;
    if (polled) {
      uv_poll_start(&poll, UV_READABLE | UV_DISCONNECT,
                    [](uv_poll_t* p, int, int) { static_cast<Impl*>(p->data)->readSome(); });
    } else {
      uv_idle_start(&idle, [](uv_idle_t* i) { static_cast<Impl*>(i->data)->readSome(); });
    }
  }
};

InputReader::InputReader(EventLoop& loop, int fd, std::function<void(std::string_view)> onData)
    : impl_(new Impl) {
  impl_->fd = fd;
  impl_->onData = std::move(onData);
  impl_->poll.data = impl_;
  impl_->idle.data = impl_;
  uv_idle_init(loop.uv(), &impl_->idle);
  impl_->pendingCloses = 1;
  if (uv_poll_init(loop.uv(), &impl_->poll, fd) == 0) {
    impl_->polled = true;
    impl_->pendingCloses = 2;
  }
  impl_->startWatching();
}

InputReader::~InputReader() {
  impl_->stopWatching();
  auto closed = [](uv_handle_t* h) {
    auto* impl = static_cast<Impl*>(h->data);
    if (--impl->pendingCloses == 0) delete impl;
  };
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->idle), closed);
  if (impl_->polled) uv_close(reinterpret_cast<uv_handle_t*>(&impl_->poll), closed);
}

void InputReader::pause() {
  impl_->paused = true;
  impl_->stopWatching();
}

void InputReader::resume() {
  impl_->paused = false;
  impl_->startWatching();
}

// --- SignalWatcher --------------------------------------------------------------

struct SignalWatcher::Impl {
  uv_signal_t signal{};
  std::function<void()> callback;
};

SignalWatcher::SignalWatcher(EventLoop& loop, int signum, std::function<void()> callback)
    : impl_(new Impl) {
  impl_->callback = std::move(callback);
  uv_signal_init(loop.uv(), &impl_->signal);
  impl_->signal.data = impl_;
  uv_signal_start(
      &impl_->signal, [](uv_signal_t* s, int) { static_cast<Impl*>(s->data)->callback(); }, signum);
  // A signal watcher alone must not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&impl_->signal));
}

SignalWatcher::~SignalWatcher() {
  uv_signal_stop(&impl_->signal);
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->signal),
           [](uv_handle_t* h) { delete static_cast<Impl*>(h->data); });
}

// --- blocking lookups -----------------------------------------------------------

bool lookupBlocking(const std::string& host, std::uint32_t* address) {
  const std::vector<std::uint32_t> found = lookupAddresses(host.c_str());
  if (found.empty()) return false;
  *address = found.front();
  return true;
}

bool detectLocalAddress(std::uint32_t* address) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  const std::vector<std::uint32_t> found = lookupAddresses(name);
  if (found.empty()) return false;
  *address = found.back();  // the last address listed wins
  return true;
}

}  // namespace qv::platform
