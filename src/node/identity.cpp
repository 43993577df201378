#include "node/identity.h"

#include "platform/event_loop.h"

namespace qv::node {

void Identity::renew() {
  clientId_ = platform::makeGuid();
  platform::detectLocalAddress(&localAddress_);
}

}  // namespace qv::node
