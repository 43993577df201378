// Runs a libuv loop inside Qt's event loop on the same thread. Qt watches
// the loop's backend descriptor (readable when any of its sockets, signals
// or wake-ups is ready) and a single-shot timer set to the loop's next
// timeout; each wake runs one non-blocking turn of the loop and sets them
// again.
//
// What the bridge guards against:
//  - an empty loop reports a timeout of 0: the timer is set only while the
//    loop is alive, or Qt would wake without end;
//  - a uv timer started from Qt code (a click) changes the next timeout
//    while Qt is about to sleep: the timer is set again each time Qt's
//    dispatcher is about to block;
//  - the loop's clock is brought up to date before the timeout is read, so
//    a timer armed long after the last turn is not late;
//  - a uv callback that (against the rules) spins a nested Qt loop does not
//    re-enter uv_run: wakes during a turn are dropped and the timer is set
//    again after it.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>

struct uv_loop_s;

namespace qv::gui {

class UvBridge final : public QObject {
 public:
  explicit UvBridge(uv_loop_s* loop);
  ~UvBridge() override;
  UvBridge(const UvBridge&) = delete;
  UvBridge& operator=(const UvBridge&) = delete;

  // Turns of the uv loop run so far.
  std::uint64_t turns() const { return turns_; }
  // Whether the Qt timer is set for the loop's next timeout.
  bool timerArmed() const { return timer_.isActive(); }

 private:
  void wake();
  void arm();

  uv_loop_s* loop_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer timer_;
  bool running_ = false;
  std::uint64_t turns_ = 0;
};

}  // namespace qv::gui
