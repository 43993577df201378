#include "gnutella/leaf_routing.h"

namespace qv::gnutella {

void LeafRouting::linkUp(platform::Socket socket) {
  if (!links_.isUltrapeer(socket)) return;
  // A library published since the last update is news to every ultrapeer,
  // not only to the new one.
  if (rebuild()) {
    sendToAll();
  } else {
    sendUpdate(socket);
  }
}

void LeafRouting::refresh() {
  if (rebuild()) sendToAll();
}

void LeafRouting::sendToAll() {
  links_.forEachLink([&](platform::Socket socket) {
    if (links_.isUltrapeer(socket)) sendUpdate(socket);
  });
}

bool LeafRouting::rebuild() {
  const library::FileTablePtr current = library_.fileTable();
  // Compared by owner: the watched block stays allocated, so a new library
  // can never be taken for the old one.
  const bool same = !builtFrom_.owner_before(current) && !current.owner_before(builtFrom_);
  if (same && !update_.empty()) return false;
  builtFrom_ = current;
  QrpTable table;
  for (std::uint32_t i = 1; i <= current->fileCount(); ++i) {
    table.addFileName(current->entry(i)->fileName);
  }
  const bool changed = update_.empty() || !(table == table_);
  if (!changed) return false;
  table_ = std::move(table);
  update_ = encodeQrpUpdate(table_, platform::makeGuid);
  return true;
}

void LeafRouting::sendUpdate(platform::Socket socket) {
  // Control: a table is whole or useless, so none of it may be dropped.
  for (const auto& descriptor : update_) {
    links_.send(socket, descriptor.data(), descriptor.size(), net::SendClass::Control);
  }
}

}  // namespace qv::gnutella
