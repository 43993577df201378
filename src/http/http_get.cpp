#include "http/http_get.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "http/download_request.h"

namespace qv::http {

using platform::kInvalidSocket;
using platform::Socket;

namespace {

constexpr int kGetMask =
    platform::kEventRead | platform::kEventWrite | platform::kEventConnect | platform::kEventClose;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The Content-Length of a whole head (CR LF lines), when it has a readable one.
std::optional<std::size_t> contentLengthOf(std::string_view head) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
    at = end;
    if (!startsWithNoCase(line, "content-length:")) continue;
    line.remove_prefix(15);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t value = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      if (value > kHttpGetBodyLimit) break;  // large enough to be cut anyway
      value = value * 10 + static_cast<std::size_t>(line[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string getRequest(const HttpUrl& url, std::string_view userAgent) {
  std::string request = "GET " + url.target + " HTTP/1.0\r\nHost: " + hostHeader(url) + "\r\n";
  request += "User-Agent: ";
  request += userAgent;
  request += "\r\nConnection: close\r\n\r\n";
  return request;
}

HttpGet::HttpGet(platform::EventLoop& loop, std::function<std::uint32_t()> clock,
                 std::string userAgent)
    : loop_(loop), clock_(std::move(clock)), userAgent_(std::move(userAgent)) {}

HttpGet::~HttpGet() {
  cancel();
  loop_.detach(this);
  loop_.detachLookups(this);
}

bool HttpGet::start(const HttpUrl& url, Done done) {
  if (busy() || !done) return false;
  done_ = std::move(done);
  startedAt_ = clock_();
  port_ = url.port;
  request_ = getRequest(url, userAgent_);
  // Dotted addresses go through the lookup too: its end always comes later,
  // never from inside start().
  lookup_ = loop_.lookup(url.host, this);
  return true;
}

void HttpGet::tick() {
  if (busy() && clock_() - startedAt_ >= kHttpGetTimeoutMs) finish(HttpGetOutcome::Timeout);
}

void HttpGet::cancel() {
  if (socket_ != kInvalidSocket) loop_.close(socket_);
  reset();
}

void HttpGet::reset() {
  done_ = nullptr;
  lookup_ = 0;
  socket_ = kInvalidSocket;
  request_.clear();
  sent_ = 0;
  received_.clear();
  bodyAt_ = 0;
  status_ = 0;
  contentLength_.reset();
}

void HttpGet::onLookupDone(platform::LookupHandle handle, int error, std::uint32_t address) {
  if (handle != lookup_ || !busy()) return;
  lookup_ = 0;
  if (error != 0) {
    finish(HttpGetOutcome::LookupFailed);
    return;
  }
  socket_ = loop_.tcpSocket();
  if (socket_ == kInvalidSocket) {
    finish(HttpGetOutcome::ConnectFailed);
    return;
  }
  loop_.select(socket_, kGetMask, this);
  loop_.connect(socket_, {address, port_});
}

void HttpGet::onSocketEvent(Socket socket, int event, int error) {
  if (socket != socket_) return;
  switch (event) {
    case platform::kEventConnect:
      if (error != 0) {
        finish(HttpGetOutcome::ConnectFailed);
        return;
      }
      flush();
      break;
    case platform::kEventWrite:
      flush();
      break;
    case platform::kEventRead:
      receive();
      break;
    case platform::kEventClose:
      receive();
      if (!busy() || socket != socket_) return;
      // The server closed: the body is what arrived.
      if (bodyAt_ != 0) {
        finish(HttpGetOutcome::Ok);
      } else {
        finish(error != 0 && received_.empty() ? HttpGetOutcome::ConnectFailed
                                               : HttpGetOutcome::BadResponse);
      }
      break;
    default:
      break;
  }
}

void HttpGet::flush() {
  while (sent_ < request_.size()) {
    const int n = loop_.send(socket_, request_.data() + sent_, request_.size() - sent_);
    if (n <= 0) return;  // a write event follows when the socket drains
    sent_ += static_cast<std::size_t>(n);
  }
}

void HttpGet::receive() {
  char buffer[16384];
  const Socket socket = socket_;
  while (busy() && socket_ == socket) {
    const int n = loop_.recv(socket, buffer, sizeof buffer);
    if (n <= 0) return;  // nothing more now, or the end: the close event tells
    received_.append(buffer, static_cast<std::size_t>(n));
    if (process()) return;
  }
}

bool HttpGet::process() {
  if (bodyAt_ == 0) {
    const ResponseHead head = readResponseHead(received_);
    status_ = head.statusCode;
    if (!head.complete) {
      if (received_.size() > kResponseHeadLimit) {
        finish(HttpGetOutcome::BadResponse);
        return true;
      }
      return false;
    }
    if (status_ < 200 || status_ > 299) {
      finish(HttpGetOutcome::HttpError);
      return true;
    }
    bodyAt_ = head.length;
    contentLength_ = contentLengthOf(std::string_view(received_).substr(0, head.length));
  }
  const std::size_t body = received_.size() - bodyAt_;
  if (contentLength_ && body >= *contentLength_ && *contentLength_ <= kHttpGetBodyLimit) {
    received_.resize(bodyAt_ + *contentLength_);
    finish(HttpGetOutcome::Ok);
    return true;
  }
  if (body > kHttpGetBodyLimit) {
    finish(HttpGetOutcome::Ok);
    return true;
  }
  return false;
}

void HttpGet::finish(HttpGetOutcome outcome) {
  HttpGetResult result;
  result.outcome = outcome;
  result.status = status_;
  if (outcome == HttpGetOutcome::Ok) {
    std::string_view body = std::string_view(received_).substr(bodyAt_);
    result.cut = body.size() > kHttpGetBodyLimit;
    result.body = std::string(body.substr(0, kHttpGetBodyLimit));
  }
  Done done = std::move(done_);
  cancel();
  // Last: the callback may start the next fetch.
  done(std::move(result));
}

}  // namespace qv::http
