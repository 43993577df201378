#include "platform/async_wake.h"

#include <uv.h>

#include <utility>

namespace qv::platform {

struct AsyncWake::Impl {
  uv_async_t async{};
  std::function<void()> callback;
};

AsyncWake::AsyncWake(EventLoop& loop, std::function<void()> onLoopThread) : impl_(new Impl) {
  impl_->callback = std::move(onLoopThread);
  impl_->async.data = impl_;
  uv_async_init(loop.uv(), &impl_->async, [](uv_async_t* async) {
    auto* impl = static_cast<Impl*>(async->data);
    static_cast<EventLoop*>(async->loop->data)->noteActivity();
    if (impl->callback) impl->callback();
  });
}

AsyncWake::~AsyncWake() {
  // The callback may be the one running this destructor: it stays alive until
  // the close callback, and a closing handle gets no further callbacks.
  uv_close(reinterpret_cast<uv_handle_t*>(&impl_->async),
           [](uv_handle_t* h) { delete static_cast<Impl*>(h->data); });
}

void AsyncWake::wake() { uv_async_send(&impl_->async); }

}  // namespace qv::platform
