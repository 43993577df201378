// Query routing as a leaf: each ultrapeer we are linked to gets the table of
// our shared files' keywords when the link comes up, and again whenever a
// finished scan changes it, so that it sends us only the queries our files
// may answer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gnutella/qrp.h"
#include "library/library.h"
#include "net/link_layer.h"

namespace qv::gnutella {

class LeafRouting {
 public:
  LeafRouting(net::LinkLayer& links, const library::Library& library)
      : links_(links), library_(library) {}

  // A link has completed its handshake: an ultrapeer's gets our table.
  void linkUp(platform::Socket socket);
  // Checks for a newly published library (every slow refresh); when its
  // keywords differ from the table last sent, every ultrapeer gets the new one.
  void refresh();

  // The table as last built (for tests).
  const QrpTable& table() const { return table_; }

 private:
  // Rebuilds the table and its update when the library changed; true when
  // the table itself changed.
  bool rebuild();
  void sendUpdate(platform::Socket socket);
  void sendToAll();

  net::LinkLayer& links_;
  const library::Library& library_;
  // The library the table was built from, watched but not kept: an old
  // library goes when the next is published, as it would without us.
  std::weak_ptr<const library::FileTable> builtFrom_;
  QrpTable table_;
  std::vector<std::vector<std::uint8_t>> update_;  // RESET, then PATCH descriptors
};

}  // namespace qv::gnutella
