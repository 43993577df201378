// Answering queries: the search text against the shared library, one hit
// straight back on the query's own link, and the text passed to whoever
// watches the searches going by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/identity.h"
#include "common/settings.h"
#include "gnutella/descriptor.h"
#include "gnutella/query.h"
#include "library/library.h"
#include "net/link_layer.h"

namespace qv::gnutella {

// Sees the search text of every query handled (answered or not).
class QueryObserver {
 public:
  // The text is only valid during the call.
  virtual void querySeen(std::string_view text) = 0;

 protected:
  ~QueryObserver() = default;
};

class QueryAnswer {
 public:
  QueryAnswer(net::LinkLayer& links, const common::Settings& settings,
              const common::Identity& identity, const library::Library& library)
      : links_(links), settings_(settings), identity_(identity), library_(library) {}

  void setObserver(QueryObserver* observer) { observer_ = observer; }

  // A query accepted by the dispatcher, before it is forwarded: answered on
  // its own link when its minimum speed is at most ours (by the content
  // hashes its extension block names, else by its text; see readQueryTerms),
  // and its text shown to the observer. `length` is the payload's size.
  void handleQuery(const DescriptorHeader& header, const std::uint8_t* payload, std::size_t length,
                   platform::Socket socket);
  // Builds and sends the hit answering `query` on `socket`; nothing when no
  // shared file matches `terms`.
  void sendQueryHit(platform::Socket socket, const DescriptorHeader& query,
                    const QueryTerms& terms);

 private:
  net::LinkLayer& links_;
  const common::Settings& settings_;
  const common::Identity& identity_;
  const library::Library& library_;
  QueryObserver* observer_ = nullptr;
};

}  // namespace qv::gnutella
