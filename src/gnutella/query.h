// Answering queries from the shared library: how many results an answer
// carries and the query hit that carries them. Pure functions of the table
// and the servent's values, so the exact bytes can be checked without links.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"
#include "gnutella/hit_trailer.h"
#include "library/file_table.h"
#include "platform/guid.h"
#include "platform/sha1.h"

namespace qv::gnutella {

// The fixed text that asks for the servent's name instead of files; only
// this exact spelling.
inline constexpr std::string_view kVersionQuery = "rjejkmmw mxyniwqg tciry";

// A hit's payload stays within what a receiving dispatcher accepts
// (kMaxPayload); a longer one would be dropped as a routing error.
inline constexpr std::size_t kHitPayloadLimit = kMaxPayload;

// The two bytes that open a query's payload. Read most significant byte
// first, a set bit 15 makes them flags (today's servents drop queries from
// leaves without it); with bit 15 clear they are the classic minimum speed
// in kbps, little-endian.
namespace query_flag {
inline constexpr std::uint16_t kFlagged = 0x8000;
inline constexpr std::uint16_t kFirewalled = 0x4000;  // the requester cannot take connections
inline constexpr std::uint16_t kXml = 0x2000;         // XML metadata wanted
inline constexpr std::uint16_t kLeafGuided = 0x1000;
inline constexpr std::uint16_t kGgepH = 0x0800;     // GGEP "H" understood in hits
inline constexpr std::uint16_t kOutOfBand = 0x0400;  // hits wanted over UDP
inline constexpr std::uint16_t kMaxHits = 0x01FF;    // the most results wanted, 0: no limit
}  // namespace query_flag

using QueryField = std::array<std::uint8_t, 2>;
// The field as it goes on the wire: the classic minimum speed, or flags.
QueryField speedField(std::uint16_t minSpeed);
QueryField flagsField(std::uint16_t flags);  // kFlagged is added

struct QueryHead {
  bool flagged = false;
  std::uint16_t flags = 0;    // when flagged
  std::uint32_t minSpeed = 0;  // when not flagged
  // When flagged: the most results the sender wants (0: as many as we give).
  std::uint32_t maxHits() const { return flagged ? flags & query_flag::kMaxHits : 0; }
};
// The head of a query's payload; a payload shorter than two bytes has a zero
// minimum speed.
QueryHead readQueryHead(const std::uint8_t* payload, std::size_t length);

// What a query asks for: its search text, the content hashes its extension
// block names (see extensions.h), and whether it reads urns in hits.
struct QueryTerms {
  std::string_view text;
  std::vector<platform::Sha1Digest> hashes;
  bool wantsUrns = false;
};

// The terms of a query's payload (the minimum speed's two bytes first; a
// shorter payload has none): the text ends at its zero byte or, without one,
// at the end of the payload; the extension block is what follows the zero.
// The text points into the payload.
QueryTerms readQueryTerms(const std::uint8_t* payload, std::size_t length);

// How many results the answer to `text` carries (0 to 255): none for an empty
// text or an empty library; 1 for the version query when anything is shared.
std::uint32_t countMatches(std::string_view text, const library::FileTable& table);
// The same for a query's terms: with hashes, the files whose content has one
// of them (the text is then ignored); without, as for the text.
std::uint32_t countMatches(const QueryTerms& terms, const library::FileTable& table);

// What a hit says about the servent that sends it.
struct HitOrigin {
  std::uint8_t ttl = 0;
  std::uint16_t port = 0;
  std::uint32_t address = 0;  // platform/inet.h convention: first octet lowest
  std::uint32_t speed = 0;    // kbps
  platform::Guid clientId{};
  HitStatus status{};  // said in an extended hit's trailer
};

// Classic hits are what a plain 0.4 reader expects: nothing between a
// result's two zeros, and one zero byte before the client id. Extended hits
// carry each result's urn and the vendor trailer (hit_trailer.h): for 0.6
// links, and for queries that ask for urns.
enum class HitLayout { Classic, Extended };

// The whole descriptor answering the query `queryId` with search text
// `text`: header {queryId, 0x81, origin.ttl, hops 0}, then the count, port,
// address, speed, the first `limit` results {index, size, name, 0, urn, 0}
// in index order, the trailer and the client id. In an extended hit the urn
// is "urn:sha1:<base32>" for a file whose hash is known (empty otherwise)
// and the trailer is the vendor trailer; in a classic one the urn is always
// empty and the trailer one zero byte. Empty when there is nothing to
// answer. A result that would not fit is left out; the count byte says how
// many were written.
std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, std::string_view text,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit = library::kMaxResults,
                                        HitLayout layout = HitLayout::Classic);
// The same for a query's terms (see countMatches).
std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, const QueryTerms& terms,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit = library::kMaxResults,
                                        HitLayout layout = HitLayout::Classic);

// The most results a hit carries for the "Limit search results to" setting:
// the setting from 1 to 255; any other value leaves it at 255.
std::uint32_t resultLimit(std::int32_t maxlsres);

}  // namespace qv::gnutella
