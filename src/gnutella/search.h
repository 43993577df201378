// The user's search: our query out on every link, and the hits that answer
// it unpacked into result records, stored in the result table under keys
// 0, 1, 2... in the order they came. The search keeps its status (searching,
// or how many results were found) and tells its observer of each change; how
// records and status are shown, and in what order, is the observer's
// business: after a read that added results it is told once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/dynamic_query.h"
#include "gnutella/hit_trailer.h"
#include "gnutella/leaf_tables.h"
#include "gnutella/link_sender.h"
#include "gnutella/query.h"
#include "gnutella/route_table.h"
#include "node/settings.h"
#include "platform/sha1.h"

namespace qv::gnutella {

// The result table's room: the results stored since the list was last cleared.
inline constexpr std::size_t kResultCount = 4096;
// A longer file name in a hit is cut to this many characters.
inline constexpr std::size_t kResultNameLimit = 259;

struct SearchResult {
  std::uint32_t hostAddress = 0;  // platform/inet.h convention: first octet lowest
  std::uint16_t hostPort = 0;
  std::string fileName;  // at most kResultNameLimit characters
  std::uint32_t fileIndex = 0;
  std::uint32_t fileSize = 0;
  std::uint32_t hostSpeed = 0;  // kbps
  // The content hash the hit gave for the file, if any.
  platform::Sha1Digest sha1{};
  bool hasSha1 = false;
  // What the hit's trailer said of its servent (vendor, push, busy), if it
  // had one.
  std::optional<HitTrailer> trailer{};
  // The push proxies the trailer's GGEP block named (see readPushProxies):
  // where a push for this file may be asked for over HTTP.
  std::vector<platform::Endpoint> pushProxies{};
  // The id that ended the hit: the servent a push for this file names.
  platform::Guid servent{};
  // The link the hit came in on, which a push for this file goes out on
  // (kInvalidSocket: none known).
  platform::Socket link = platform::kInvalidSocket;
};

// The query for `text`: header {id, 0x80, ttl, hops 0}, then the two bytes
// of `field`, the text as given and a zero byte.
std::vector<std::uint8_t> makeQuery(const platform::Guid& id, std::uint8_t ttl, QueryField field,
                                    std::string_view text);

// The results a query hit's payload carries, in order: only those lying
// wholly inside the payload (a name must end with its zero byte inside it);
// none when the payload is shorter than its 11-byte head. Names are cut to
// kResultNameLimit characters. What lies between a name's zero byte and the
// next is the result's extension block (see extensions.h): its first SHA-1
// becomes the result's hash. A block without its closing zero ends the
// results after this one. What lies between the last result and the 16-byte
// client id is the hit's trailer (hit_trailer.h), kept in every result; the
// push proxies of a trailer whose GGEP flag is set are read from its private
// area and kept in every result too. The client id itself is every result's `servent` (zero when
// the payload is shorter than its head and an id).
std::vector<SearchResult> readQueryHit(const std::uint8_t* payload, std::size_t length);

// Where the search stands: nothing yet, our query sent, or results found
// (`found`: the results stored when the status was set).
struct SearchStatus {
  enum class State { Idle, Searching, Found };
  State state = State::Idle;
  std::size_t found = 0;
  bool operator==(const SearchStatus&) const = default;
};

// Told of every change of the search's records and status.
class SearchObserver {
 public:
  // The status was set (also to what it was).
  virtual void statusChanged(const SearchStatus& status) = 0;
  // A result was stored under `key`; it is the newest.
  virtual void resultAdded(std::int64_t key) = 0;
  // Every result was dropped.
  virtual void resultsCleared() = 0;
  // A read of a link has added results (once per such read, after them).
  virtual void resultsAdded() = 0;

 protected:
  ~SearchObserver() = default;
};

class Search {
 public:
  // Our queries go out on `links`, each recorded in `routes` as our own.
  Search(LinkSender& links, RouteTable& routes, const node::Settings& settings)
      : links_(links), routes_(routes), settings_(settings) {}

  void setObserver(SearchObserver* observer) { observer_ = observer; }
  // Hears of every result as it is stored (after the observer): the
  // downloads take in new sources of the files they fetch.
  void setOnResult(std::function<void(const SearchResult&)> onResult) {
    onResult_ = std::move(onResult);
  }

  // A fresh id for our search before any search runs: one nobody can match,
  // so that no hit is taken for ours.
  void start();
  // Starts a search: a new id, the query on every handshaken link (as an
  // ultrapeer, on a leaf's only when its query routing table may match the
  // text, see setLeafTables). With no such link nothing is sent and the
  // status stays. Results from hosts slower than `minSpeed` are not kept.
  void queryAll(std::string_view text, std::uint16_t minSpeed);
  // The query on one link (the status then Searching): flagged on a
  // 0.6 link (its peer drops anything else and filters nothing by speed), the
  // classic minimum speed on a 0.4 one (where a flag would read as a speed).
  void sendQuery(platform::Socket socket, std::string_view text, std::uint16_t minSpeed);
  // A query hit from `link`: its results are stored when it answers our
  // search and its host is fast enough; the router passes the others on.
  void handleQueryHit(const DescriptorHeader& header, const std::uint8_t* payload,
                      std::size_t length, platform::Socket link = platform::kInvalidSocket);
  // Whether our queries say that we cannot take connections (the
  // firewalled flag of a flagged query); without it they never say so.
  void setFirewalled(std::function<bool()> firewalled) { firewalled_ = std::move(firewalled); }
  // As an ultrapeer: our leaves' query routing tables (nullptr: every leaf
  // gets every search).
  void setLeafTables(const LeafTables* tables) { leafTables_ = tables; }
  // As an ultrapeer: our searches reach our other neighbours a few at a
  // time through `dynamic` (nullptr: on every link at once, as a leaf or a
  // 0.4 node sends them).
  void setDynamic(DynamicQueries* dynamic) { dynamic_ = dynamic; }
  // Stores a result as the newest; nothing once the table is full.
  void addSearchResult(SearchResult result);
  // Drops every result; the status stays.
  void clearResults();
  // The end of one read of a link: the observer hears of results added
  // during it.
  void endOfRead();

  const platform::Guid& ourQueryId() const { return ourQueryId_; }
  std::size_t resultCount() const { return results_.size(); }
  const SearchStatus& status() const { return status_; }
  // The result stored under `index`; nullptr for an index not in use.
  const SearchResult* result(std::int64_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < results_.size() ? &results_[index]
                                                                           : nullptr;
  }

 private:
  LinkSender& links_;
  RouteTable& routes_;
  const node::Settings& settings_;
  std::function<bool()> firewalled_;
  void setStatus(SearchStatus status);

  SearchObserver* observer_ = nullptr;
  const LeafTables* leafTables_ = nullptr;
  DynamicQueries* dynamic_ = nullptr;
  std::function<void(const SearchResult&)> onResult_;
  SearchStatus status_;
  platform::Guid ourQueryId_{};
  std::uint32_t minSpeed_ = 0;         // of our current search
  std::vector<SearchResult> results_;  // the result table: record k is row data k
  bool resultsAdded_ = false;
};

}  // namespace qv::gnutella
