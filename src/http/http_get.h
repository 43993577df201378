// A small HTTP client on the event loop: one GET of a plain-HTTP URL at a
// time, the host looked up without blocking, the answer's body kept up to a
// bound, the connection closed after it. For short documents from web
// services (GWebCache servers), not for file transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/http_url.h"
#include "platform/event_loop.h"

namespace qv::http {

// Bodies are kept up to this size; a longer one is cut there.
inline constexpr std::size_t kHttpGetBodyLimit = 64 * 1024;
// A fetch that has not ended this long after it started fails.
inline constexpr std::uint32_t kHttpGetTimeoutMs = 15000;

enum class HttpGetOutcome {
  Ok,             // a 2xx answer, its body as sent (or its first kHttpGetBodyLimit bytes)
  LookupFailed,   // the host name gave no IPv4 address
  ConnectFailed,  // no connection, or it was reset before a whole head arrived
  Timeout,        // kHttpGetTimeoutMs passed
  BadResponse,    // closed before a whole head, or a head too long to be one
  HttpError,      // a whole head with a status other than 2xx
};

struct HttpGetResult {
  HttpGetOutcome outcome = HttpGetOutcome::Ok;
  int status = 0;    // the status line's code once it arrived, else 0
  std::string body;  // for Ok only
  bool cut = false;  // Ok, but the body went past kHttpGetBodyLimit: this is its start
};

// The request a fetch sends: "GET target HTTP/1.0" with Host, User-Agent
// (`userAgent`) and "Connection: close".
std::string getRequest(const HttpUrl& url, std::string_view userAgent);

class HttpGet final : public platform::SocketReceiver, public platform::LookupReceiver {
 public:
  using Done = std::function<void(HttpGetResult)>;

  // `clock` gives the millisecond tick count the time limit is measured with;
  // `userAgent` goes into every request.
  HttpGet(platform::EventLoop& loop, std::function<std::uint32_t()> clock, std::string userAgent);
  ~HttpGet();  // a running fetch ends without its callback
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  // Starts fetching `url`; `done` follows once, on the loop thread, never
  // from inside start(). False, and nothing started, while a fetch runs.
  bool start(const HttpUrl& url, Done done);
  bool busy() const { return static_cast<bool>(done_); }
  // Ends a fetch older than the time limit (with Timeout); called regularly.
  void tick();
  // Ends the running fetch without calling its callback.
  void cancel();

  void onSocketEvent(platform::Socket socket, int event, int error) override;
  void onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) override;

 private:
  void flush();
  void receive();
  // Reads what has arrived; true when the fetch has ended.
  bool process();
  void finish(HttpGetOutcome outcome);
  void reset();

  platform::EventLoop& loop_;
  std::function<std::uint32_t()> clock_;
  std::string userAgent_;
  Done done_;
  std::uint32_t startedAt_ = 0;
  platform::LookupHandle lookup_ = 0;
  platform::Socket socket_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::string request_;
  std::size_t sent_ = 0;
  std::string received_;
  std::size_t bodyAt_ = 0;  // where the body begins in received_; 0: head not read yet
  int status_ = 0;
  std::optional<std::size_t> contentLength_;
};

}  // namespace qv::http
