#include "gnutella/search.h"

#include <cstring>

#include "gnutella/extensions.h"

namespace qv::gnutella {

namespace {

// Hit payload head: count (1), port (2), address (4), speed (4).
constexpr std::size_t kHitHeadSize = 11;
// Per result before its name: index (4) and size (4).
constexpr std::size_t kResultHeadSize = 8;
constexpr std::size_t kClientIdSize = 16;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Gives every result the trailer between `at` and the client id, if any.
void keepTrailer(std::vector<SearchResult>& results, const std::uint8_t* payload,
                 std::size_t length, std::size_t at) {
  if (results.empty() || at + kClientIdSize >= length) return;
  const std::optional<HitTrailer> trailer =
      readHitTrailer(payload + at, length - kClientIdSize - at);
  if (!trailer) return;
  std::vector<platform::Endpoint> proxies;
  const std::size_t area = length - kClientIdSize - at;
  if (trailer->ggep.value_or(false) && trailer->privateStart < area) {
    proxies = readPushProxies(payload + at + trailer->privateStart, area - trailer->privateStart);
  }
  for (SearchResult& r : results) {
    r.trailer = trailer;
    r.pushProxies = proxies;
  }
}

}  // namespace

std::vector<std::uint8_t> makeQuery(const platform::Guid& id, std::uint8_t ttl, QueryField field,
                                    std::string_view text) {
  std::vector<std::uint8_t> out(kHeaderSize + 2 + text.size() + 1);
  writeHeader({id, kQuery, ttl, 0, static_cast<std::uint32_t>(text.size() + 3)}, out.data());
  out[kHeaderSize] = field[0];
  out[kHeaderSize + 1] = field[1];
  if (!text.empty()) std::memcpy(out.data() + kHeaderSize + 2, text.data(), text.size());
  out.back() = 0;
  return out;
}

std::vector<SearchResult> readQueryHit(const std::uint8_t* payload, std::size_t length) {
  std::vector<SearchResult> out;
  if (length < kHitHeadSize) return out;
  const unsigned count = payload[0];
  SearchResult host;
  host.hostPort = static_cast<std::uint16_t>(payload[1] | payload[2] << 8);
  // The address's bytes in wire order are its octets: read little-endian
  // they give the first octet in the lowest byte.
  host.hostAddress = le32(payload + 3);
  host.hostSpeed = le32(payload + 7);
  // The id that ends the payload names the servent of every result.
  if (length >= kHitHeadSize + kClientIdSize) {
    std::memcpy(host.servent.data(), payload + length - kClientIdSize, kClientIdSize);
  }
  std::size_t at = kHitHeadSize;
  for (unsigned i = 0; i < count; ++i) {
    if (length - at < kResultHeadSize + 1) break;
    const auto* name = reinterpret_cast<const char*>(payload + at + kResultHeadSize);
    const std::size_t room = length - at - kResultHeadSize;
    const void* zero = std::memchr(name, 0, room);
    if (zero == nullptr) break;  // a name that does not end inside the payload
    const auto nameLength = static_cast<std::size_t>(static_cast<const char*>(zero) - name);
    SearchResult r = host;
    r.fileIndex = le32(payload + at);
    r.fileSize = le32(payload + at + 4);
    r.fileName.assign(name, std::min(nameLength, kResultNameLimit));
    // The extension block runs from after the name's zero to the next zero.
    const std::size_t blockStart = at + kResultHeadSize + nameLength + 1;
    const auto* block = payload + blockStart;
    const void* blockEnd = std::memchr(block, 0, length - blockStart);
    const std::size_t blockLength =
        blockEnd ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(blockEnd) - block)
                 : length - blockStart;
    if (blockLength > 0) {
      const std::vector<platform::Sha1Digest> hashes = readExtensionHashes(block, blockLength);
      if (!hashes.empty()) {
        r.sha1 = hashes.front();
        r.hasSha1 = true;
      }
    }
    out.push_back(std::move(r));
    if (blockEnd == nullptr) return out;
    // The next result starts after the block's closing zero.
    at = blockStart + blockLength + 1;
  }
  keepTrailer(out, payload, length, at);
  return out;
}

void Search::start() { ourQueryId_ = platform::makeGuid(); }

void Search::queryAll(std::string_view text, std::uint16_t minSpeed) {
  ourQueryId_ = platform::makeGuid();
  minSpeed_ = minSpeed;
  // Only links whose handshake is complete: bytes sent earlier would land in
  // the middle of the handshake.
  const QueryWords words(text);
  links_.forEachLink([&](platform::Socket socket) {
    const bool leaf = links_.isLeaf(socket);
    if (leaf && leafTables_ != nullptr && !leafTables_->mayMatch(socket, words)) return;
    if (leaf || dynamic_ == nullptr) sendQuery(socket, text, minSpeed);
  });
  if (dynamic_ == nullptr) return;
  // An ultrapeer is reachable and filters by nothing: the flags say so.
  const std::vector<std::uint8_t> query =
      makeQuery(ourQueryId_, static_cast<std::uint8_t>(settings_.myttl2), flagsField(0), text);
  routes_.recordRoute(ourQueryId_, platform::kInvalidSocket, true);
  dynamic_->start(platform::kInvalidSocket, readHeader(query.data()), query.data() + kHeaderSize,
                  speedField(minSpeed));
  if (!dynamic_->sentTo(ourQueryId_).empty())
    setStatus({SearchStatus::State::Searching, results_.size()});
}

void Search::sendQuery(platform::Socket socket, std::string_view text, std::uint16_t minSpeed) {
  setStatus({SearchStatus::State::Searching, results_.size()});
  // The firewalled flag exists only in the flagged form; a 0.4 peer would
  // read it as a minimum speed.
  const bool firewalled = firewalled_ && firewalled_();
  const QueryField field = links_.is06(socket)
                               ? flagsField(firewalled ? query_flag::kFirewalled : 0)
                               : speedField(minSpeed);
  const std::vector<std::uint8_t> query =
      makeQuery(ourQueryId_, static_cast<std::uint8_t>(settings_.myttl2), field, text);
  links_.sendCounted(socket, query.data(), query.size(), net::SendClass::Request);
  // A copy coming back over another path is then a duplicate, and the hits
  // answering it end here.
  routes_.recordRoute(ourQueryId_, socket, true);
}

void Search::handleQueryHit(const DescriptorHeader& header, const std::uint8_t* payload,
                            std::size_t length, platform::Socket link) {
  if (header.id != ourQueryId_) return;
  for (SearchResult& r : readQueryHit(payload, length)) {
    if (r.hostSpeed < minSpeed_) continue;
    r.link = link;
    addSearchResult(std::move(r));
  }
}

void Search::addSearchResult(SearchResult result) {
  if (results_.size() >= kResultCount) return;
  const auto k = static_cast<std::int64_t>(results_.size());
  results_.push_back(std::move(result));
  if (observer_) observer_->resultAdded(k);
  if (onResult_) onResult_(results_.back());
  setStatus({SearchStatus::State::Found, results_.size()});
  resultsAdded_ = true;
}

void Search::clearResults() {
  results_.clear();
  if (observer_) observer_->resultsCleared();
}

void Search::setStatus(SearchStatus status) {
  status_ = status;
  if (observer_) observer_->statusChanged(status_);
}

void Search::endOfRead() {
  if (!resultsAdded_) return;
  resultsAdded_ = false;
  if (observer_) observer_->resultsAdded();
}

}  // namespace qv::gnutella
