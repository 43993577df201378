// Answering queries: the search text against the shared library, one hit
// straight back on the query's own link, and the text passed to whoever
// watches the searches going by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "gnutella/descriptor.h"
#include "gnutella/link_sender.h"
#include "gnutella/query.h"
#include "library/library.h"
#include "node/identity.h"
#include "node/settings.h"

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
  QueryAnswer(LinkSender& links, const node::Settings& settings, const node::Identity& identity,
              const library::Library& library)
      : links_(links), settings_(settings), identity_(identity), library_(library) {}

  void setObserver(QueryObserver* observer) { observer_ = observer; }
  // What our hits say of the upload side (busy, uploaded); without it both
  // are clear.
  void setStatusSource(std::function<HitStatus()> source) { status_ = std::move(source); }

  // A query accepted by the dispatcher, before it is forwarded: answered on
  // its own link (by the content hashes its extension block names, else by
  // its text; see readQueryTerms), and its text shown to the observer.
  // `length` is the payload's size. A flagged query is answered whatever its
  // flags, with at most the results it asks for; a classic one only when its
  // minimum speed is at most ours.
  void handleQuery(const DescriptorHeader& header, const std::uint8_t* payload, std::size_t length,
                   platform::Socket socket);
  // Builds and sends the hit answering `query` on `socket`, with at most
  // `maxHits` results (0: as many as the settings allow); nothing when no
  // shared file matches `terms`. The hit is extended on 0.6 links and for
  // queries that ask for urns, classic otherwise.
  void sendQueryHit(platform::Socket socket, const DescriptorHeader& query, const QueryTerms& terms,
                    std::uint32_t maxHits = 0);

 private:
  LinkSender& links_;
  const node::Settings& settings_;
  const node::Identity& identity_;
  const library::Library& library_;
  QueryObserver* observer_ = nullptr;
  std::function<HitStatus()> status_;
};

}  // namespace qv::gnutella
