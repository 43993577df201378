#include "platform/mpris.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerObject = "/org/mpris/MediaPlayer2";

// The whole hand-over may take this many per-call timeouts: one to connect,
// one for ListNames, and the rest shared by the property reads and OpenUri. A
// player that hangs therefore costs at most one timeout and leaves room for
// the next one.
constexpr int kBudgetInTimeouts = 4;

// Closing without flushing: every message sent here is a method call whose
// reply has already arrived or been given up on, so there is nothing worth
// flushing, and a flush would wait without limit on a bus that stopped reading.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An error filled in by a call, freed on every path.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
};

// A NULL-terminated array of strings owned by the caller of sd-bus.
struct StrvFree {
  void operator()(char** strv) const {
    for (char** item = strv; *item != nullptr; ++item) std::free(*item);
    std::free(strv);
  }
};
using StrvPtr = std::unique_ptr<char*, StrvFree>;

std::uint64_t remainingUsec(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// The time the next call may wait for its reply: its own timeout, cut to what
// is left of the whole budget. Zero when the budget is spent.
std::uint64_t nextCallUsec(std::uint64_t perCallUsec, Clock::time_point deadline) {
  return std::min(perCallUsec, remainingUsec(deadline));
}

// Runs the connection through authentication and Hello. sd-bus would wait for
// these with its own long default limit; here they must fit in `deadline`.
bool waitUntilReady(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    const int ready = sd_bus_is_ready(bus);
    if (ready > 0) return true;
    if (ready < 0) return false;
    const std::uint64_t left = remainingUsec(deadline);
    if (left == 0) return false;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    if (sd_bus_wait(bus, left) < 0) return false;
  }
}

bool acceptsHttp(sd_bus* bus, const char* name) {
  BusError error;
  char** schemes = nullptr;
  if (sd_bus_get_property_strv(bus, name, kPlayerObject, "org.mpris.MediaPlayer2",
                               "SupportedUriSchemes", &error.error, &schemes) < 0) {
    return false;
  }
  if (schemes == nullptr) return false;
  const StrvPtr owned(schemes);
  for (char** scheme = schemes; *scheme != nullptr; ++scheme) {
    if (std::string_view(*scheme) == "http") return true;
  }
  return false;
}

}  // namespace

bool openUriInMediaPlayer(const std::string& uri, int timeoutMs) {
  const std::uint64_t perCallUsec = static_cast<std::uint64_t>(std::max(timeoutMs, 1)) * 1000;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(perCallUsec * kBudgetInTimeouts);

  // sd_bus_open_user takes DBUS_SESSION_BUS_ADDRESS when it is set. It only
  // starts the connection; a socket nobody listens on fails here at once.
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0) return false;
  const BusPtr bus(rawBus);

  const auto setupLimit = std::chrono::microseconds(nextCallUsec(perCallUsec, deadline));
  if (!waitUntilReady(bus.get(), Clock::now() + setupLimit)) return false;

  // Each call below waits at most what sd_bus_set_method_call_timeout was last
  // given, so it is set afresh before each one.
  auto limitNextCall = [&]() {
    const std::uint64_t usec = nextCallUsec(perCallUsec, deadline);
    return usec > 0 && sd_bus_set_method_call_timeout(bus.get(), usec) >= 0;
  };

  StrvPtr names;
  {
    if (!limitNextCall()) return false;
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", &error.error, &rawReply, "") < 0) {
      return false;
    }
    const MessagePtr reply(rawReply);
    char** rawNames = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &rawNames) < 0 || rawNames == nullptr) return false;
    names.reset(rawNames);
  }

  const std::string_view prefix(kPlayerPrefix);
  for (char** name = names.get(); *name != nullptr; ++name) {
    if (!std::string_view(*name).starts_with(prefix)) continue;
    if (!limitNextCall()) return false;
    if (!acceptsHttp(bus.get(), *name)) continue;

    if (!limitNextCall()) return false;
    BusError error;
    sd_bus_message* rawReply = nullptr;
    const int called =
        sd_bus_call_method(bus.get(), *name, kPlayerObject, "org.mpris.MediaPlayer2.Player",
                           "OpenUri", &error.error, &rawReply, "s", uri.c_str());
    const MessagePtr reply(rawReply);
    return called >= 0;
  }
  return false;
}

}  // namespace qv::platform
