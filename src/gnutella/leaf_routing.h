// Query routing as a leaf: each ultrapeer we are linked to gets the table of
// our shared files' keywords when the link comes up, and again whenever a
// newly published library changes it, so that it sends us only the queries
// our files may answer.
//
// The keywords come with each library (the scanner thread builds them), and
// the table is compressed on a thread of its own (tens of milliseconds for a
// large library): the loop thread only compares and sends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gnutella/link_sender.h"
#include "gnutella/qrp.h"
#include "library/library.h"

namespace qv::gnutella {

class LeafRouting {
 public:
  LeafRouting(LinkSender& links, const library::Library& library);
  ~LeafRouting();
  LeafRouting(const LeafRouting&) = delete;
  LeafRouting& operator=(const LeafRouting&) = delete;

  // A link has completed its handshake: an ultrapeer's gets our table (once
  // it is compressed, when it is not yet).
  void linkUp(platform::Socket socket);
  // The library has published `table` (loop thread): when its keywords
  // differ from those of the table last sent, every ultrapeer gets the new
  // table. The same keywords again send nothing.
  void libraryPublished(const library::FileTablePtr& table);

  // The table of the library last published, once there is one, and a
  // count that changes with it.
  const QrpTable& table() const { return table_; }
  bool hasTable() const { return haveTable_; }
  std::uint64_t generation() const { return generation_; }

 private:
  struct Encoder;

  void take(const library::KeywordSlots& slots);
  void startEncoding();
  void encoded(std::uint64_t generation, const std::vector<std::uint8_t>& compressed);
  void sendUpdate(platform::Socket socket);
  void sendToAll();
  bool anyUltrapeer() const;

  LinkSender& links_;
  const library::Library& library_;
  bool haveTable_ = false;
  library::KeywordSlots slots_;  // the keywords of table_
  QrpTable table_;
  std::uint64_t generation_ = 0;                   // of table_, counting from 1
  std::uint64_t encodingFor_ = 0;                  // the generation last given to the encoder
  std::vector<std::vector<std::uint8_t>> update_;  // table_'s RESET, then PATCH descriptors
  std::unique_ptr<Encoder> encoder_;               // started with the first table to send
};

}  // namespace qv::gnutella
