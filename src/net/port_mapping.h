// Keeping our listen port mapped on the home router, so that peers outside
// can connect: the policy around platform::PortMapper. Loop thread, except
// where said.
//
// The mappers are tried in the order given (NAT-PMP, then UPnP); the first
// that maps the port wins and renews it at half its lease. The router's
// calls run on a thread of this object's own, each bounded in time, and
// their outcomes come back to the loop; nothing here ever waits for the
// router on the loop thread, except stop(), which waits at most the time it
// is given for the mapping's removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_wake.h"
#include "platform/event_loop.h"
#include "platform/port_mapper.h"

namespace qv::net {

// What is asked for, what a mapping lasts and when it is tried again.
struct PortMappingTimes {
  std::uint32_t lifetime = 3600;             // seconds asked for
  int callMs = 3000;                         // one mapper's attempt, at most
  std::uint32_t retryMs = 300000;            // after a failure, the next attempt
  std::uint32_t permanentRenewMs = 1800000;  // a lease "until removed" is checked this often
};

enum class MappingState {
  Off,        // the setting is off
  NotWanted,  // on, but nothing listens
  Trying,     // asking the router
  Mapped,     // the router forwards our port
  Failed,     // no mapper could map it (why: reason)
  Lost,       // a mapping that could not be renewed (why: reason)
};

struct MappingStatus {
  MappingState state = MappingState::Off;
  std::string method;  // which mapper mapped it
  std::uint32_t outsideAddress = 0;
  std::uint16_t outsidePort = 0;
  std::string reason;  // each mapper's answer, when Failed or Lost
};

// The gnutellaNet page's line for `status` (fits the page's width).
std::string mappingText(const MappingStatus& status);

class PortMapping {
 public:
  using Mappers = std::vector<std::unique_ptr<platform::PortMapper>>;

  // `clock` is the millisecond tick count renewals are timed by.
  PortMapping(platform::EventLoop& loop, std::function<std::uint32_t()> clock,
              PortMappingTimes times = {});
  // stop(0).
  ~PortMapping();
  PortMapping(const PortMapping&) = delete;
  PortMapping& operator=(const PortMapping&) = delete;

  // The mappers to try, in order; given once, before the first want().
  void setMappers(Mappers mappers);
  // Told each change of status (mapped, lost, removed...).
  void setOnChange(std::function<void(const MappingStatus&)> onChange) {
    onChange_ = std::move(onChange);
  }

  // Our listen port is now `port` (0: none) and mapping is `enabled` or not:
  // a mapping of another port (or any, when disabled) is removed, and
  // `port` is mapped when enabled.
  void want(std::uint16_t port, bool enabled);
  // Renewals and retries fall due here (the servent's tick).
  void tick();
  // Milliseconds until tick() has a renewal or retry to start
  // (platform::kNothingDue: none is scheduled).
  std::uint32_t dueIn(std::uint32_t now) const;
  // Removes the mapping and ends the thread, waiting at most `waitMs` for
  // the router; a call still under way after that is left to end on its own
  // and its outcome is dropped. No status change is told from here on.
  void stop(int waitMs);

  const MappingStatus& status() const { return status_; }

 private:
  struct Shared;
  struct Job;
  struct Outcome;

  void submit(Job job);
  void deliver();
  void setStatus(MappingStatus status);
  void scheduleAfter(std::uint32_t ms);

  platform::EventLoop& loop_;
  std::function<std::uint32_t()> clock_;
  PortMappingTimes times_;
  std::function<void(const MappingStatus&)> onChange_;
  MappingStatus status_;
  bool enabled_ = false;
  std::uint16_t port_ = 0;        // the port wanted mapped
  std::uint32_t generation_ = 0;  // bumped by each want() that changes the goal
  bool busy_ = false;             // an add is under way for this generation
  bool due_ = false;              // dueAt_ holds the next renewal or retry
  std::uint32_t dueAt_ = 0;
  // The mapping in place (mapper index -1: none).
  int mapper_ = -1;
  std::uint16_t mappedPort_ = 0, mappedOutsidePort_ = 0;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::AsyncWake> wake_;  // made with the thread
  bool stopped_ = false;
};

}  // namespace qv::net
