#include "gui/uv_bridge.h"

#include <uv.h>

#include <QAbstractEventDispatcher>

namespace qv::gui {

UvBridge::UvBridge(uv_loop_s* loop) : loop_(loop) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { wake(); });
  const int fd = uv_backend_fd(loop_);
  if (fd >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { wake(); });
  }
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { arm(); });
  }
  // Whatever is already due (a tick started before the bridge) runs at once.
  timer_.start(0);
}

UvBridge::~UvBridge() = default;

void UvBridge::wake() {
  if (running_) return;
  running_ = true;
  uv_run(loop_, UV_RUN_NOWAIT);
  running_ = false;
  ++turns_;
  arm();
}

void UvBridge::arm() {
  if (running_) return;
  if (!uv_loop_alive(loop_)) {
    timer_.stop();
    return;
  }
  uv_update_time(loop_);
  const int timeout = uv_backend_timeout(loop_);
  if (timeout < 0) {
    timer_.stop();  // only descriptors can wake the loop
    return;
  }
  if (timer_.isActive() && timer_.remainingTime() <= timeout) return;
  timer_.start(timeout);
}

}  // namespace qv::gui
