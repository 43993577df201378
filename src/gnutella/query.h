// Answering queries from the shared library: how many results an answer
// carries and the query hit that carries them. Pure functions of the table
// and the servent's values, so the exact bytes can be checked without links.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gnutella/descriptor.h"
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

// What a query asks for: its search text, and the content hashes its
// extension block names (see extensions.h).
struct QueryTerms {
  std::string_view text;
  std::vector<platform::Sha1Digest> hashes;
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
};

// The whole descriptor answering the query `queryId` with search text
// `text`: header {queryId, 0x81, origin.ttl, hops 0}, then the count, port,
// address, speed, the first `limit` results {index, size, name, 0, urn, 0}
// in index order, one zero byte and the client id. The urn is
// "urn:sha1:<base32>" for a file whose hash is known, empty otherwise.
// Empty when there is nothing to answer. A result that would not fit is left
// out; the count byte says how many were written.
std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, std::string_view text,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit = library::kMaxResults);
// The same for a query's terms (see countMatches).
std::vector<std::uint8_t> buildQueryHit(const platform::Guid& queryId, const QueryTerms& terms,
                                        const library::FileTable& table, const HitOrigin& origin,
                                        std::uint32_t limit = library::kMaxResults);

// The most results a hit carries for the "Limit search results to" setting:
// the setting from 1 to 255; any other value leaves it at 255.
std::uint32_t resultLimit(std::int32_t maxlsres);

}  // namespace qv::gnutella
