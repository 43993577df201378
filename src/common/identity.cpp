#include "common/identity.h"

#include "platform/event_loop.h"

namespace qv::common {

void Identity::renew() {
  clientId_ = platform::makeGuid();
  platform::detectLocalAddress(&localAddress_);
}

}  // namespace qv::common
