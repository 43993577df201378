/*
 * Builds one route table for the ultrapeer neighbours from the leaves' tables and our own,
 * rebuilding only when a generation moves. refresh sends its encoded update whole to each
 * neighbour that lacks it, tracking those in sent_.
 */
#include "gnutella/ultrapeer_routing.h"

#include <algorithm>

namespace qv::gnutella {

bool UltrapeerRouting::neighbour(platform::Socket socket) const {
  return links_.is06(socket) && !links_.isLeaf(socket) && !links_.isUltrapeer(socket);
}

void UltrapeerRouting::refresh(std::uint32_t now) {
  const bool changed =
      !built_ || leaves_.generation() != leavesGeneration_ || own_.generation() != ownGeneration_;
  // The unsigned subtraction still gives the elapsed time after now wraps round.
  if (changed && (!built_ || now - builtAt_ >= kMergedTableMs)) {
    leavesGeneration_ = leaves_.generation();
    ownGeneration_ = own_.generation();
    const QrpTable merged =
        leaves_.merged(kQrpTableBits, own_.hasTable() ? &own_.table() : nullptr);
    builtAt_ = now;
    // An unchanged union keeps update_ and sent_, so no neighbour is sent it twice.
    if (!built_ || !(merged == table_)) {
      table_ = merged;
      update_ = encodeQrpUpdate(table_, platform::makeGuid);
      sent_.clear();
    }
    built_ = true;
  }
  if (update_.empty()) return;
  // A closed socket leaves sent_, so a later link reusing its number gets the table.
  std::erase_if(sent_, [this](platform::Socket s) { return !links_.isLink(s); });
  links_.forEachLink([&](platform::Socket socket) {
    if (!neighbour(socket) || !sent_.insert(socket).second) return;
    // Control: a table is whole or useless, so none of it may be dropped.
    for (const auto& descriptor : update_) {
      links_.send(socket, descriptor.data(), descriptor.size(), net::SendClass::Control);
    }
  });
}

}  // namespace qv::gnutella
