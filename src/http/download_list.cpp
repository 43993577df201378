/*
 * Turns the list of saved downloads into text and back. formatDownloadList writes the format line,
 * then one block per download from "download" to "end" with one key=value line per field.
 * parseDownloadList reads that text line by line: it gathers the fields of each open block in a
 * Reading and keeps the block at its "end" only once the name, size, source and index have been
 * read. loadDownloadList reads the file, up to kReadLimit bytes, and hands the text to the parser.
 */
#include "http/download_list.h"

#include <optional>

#include "http/request.h"
#include "library/urn.h"
#include "net/host_rules.h"
#include "platform/guid.h"
#include "platform/inet.h"
#include "platform/number_format.h"
#include "platform/profile_file.h"

namespace qv::http {

namespace {

constexpr std::string_view kFormatLine = "QUORVANE DOWNLOADS 1";
// 16 << 20 is 16,777,216 bytes, the most text loadDownloadList reads.
constexpr std::size_t kReadLimit = 16 << 20;
// A download as it is read: complete once it has every field that names it.
struct Reading {
  SavedDownload saved;
  // Each flag is set only when its field parsed; urn, servent, push, proxy and spare are optional
  // and set no flag.
  bool named = false, sized = false, sourced = false, indexed = false;
  bool complete() const { return named && sized && sourced && indexed; }
};

// A value that does not parse leaves its flag unset, so a block whose name, size, source or index
// is bad is dropped at "end". A repeated key with a valid value replaces the earlier one, while
// proxy and spare lines add up to their limits. The name is checked after decodeUrl, so it is the
// decoded length that must stay within kResultNameLimit.
void readField(Reading& d, std::string_view key, std::string_view value) {
  gnutella::SearchResult& r = d.saved.result;
  if (key == "name") {
    std::string name(value);
    decodeUrl(name);
    if (name.empty() || name.size() > gnutella::kResultNameLimit) return;
    r.fileName = std::move(name);
    d.named = true;
  } else if (key == "size") {
    if (const auto size = platform::parseDecimal32(value)) {
      r.fileSize = *size;
      d.sized = true;
    }
  } else if (key == "index") {
    if (const auto index = platform::parseDecimal32(value)) {
      r.fileIndex = *index;
      d.indexed = true;
    }
  } else if (key == "urn") {
    if (const auto digest = library::parseSha1Urn(value)) {
      r.sha1 = *digest;
      r.hasSha1 = true;
    }
  } else if (key == "source") {
    if (const auto source = net::parseHostEntry(value)) {
      r.hostAddress = source->address;
      r.hostPort = source->port;
      d.sourced = true;
    }
  } else if (key == "servent") {
    if (const auto id = platform::guidFromHex(value)) r.servent = *id;
  } else if (key == "push") {
    // Any value other than "1" leaves the trailer as it is.
    if (value == "1") {
      r.trailer.emplace();
      r.trailer->push = true;
    }
  } else if (key == "proxy") {
    const auto proxy = net::parseHostEntry(value);
    if (proxy && r.pushProxies.size() < kSavedProxyLimit) r.pushProxies.push_back(*proxy);
  } else if (key == "spare") {
    const auto spare = net::parseHostEntry(value);
    if (spare && d.saved.spares.size() < kSavedSpareLimit) d.saved.spares.push_back(*spare);
  }
}

}  // namespace

std::string formatDownloadList(const std::vector<SavedDownload>& downloads) {
  std::string out(kFormatLine);
  out += '\n';
  for (const SavedDownload& saved : downloads) {
    const gnutella::SearchResult& r = saved.result;
    // The name is written encoded and turned back by decodeUrl when read.
    out += "download\nname=" + encodeUrlSegment(r.fileName) + "\n";
    out += "size=" + std::to_string(r.fileSize) + "\n";
    if (r.hasSha1) out += "urn=" + library::sha1Urn(r.sha1) + "\n";
    out += "source=" + platform::formatEndpoint({r.hostAddress, r.hostPort}) + "\n";
    out += "index=" + std::to_string(r.fileIndex) + "\n";
    out += "servent=" + platform::guidHex(r.servent) + "\n";
    if (r.trailer && r.trailer->push.value_or(false)) out += "push=1\n";
    std::size_t proxies = 0;
    for (const platform::Endpoint& proxy : r.pushProxies) {
      // The count is checked before each write: with 10 proxies, the ninth finds the count at 8
      // and stops, so 8 are written.
      if (proxies++ == kSavedProxyLimit) break;
      out += "proxy=" + platform::formatEndpoint(proxy) + "\n";
    }
    // Spares are written only with a hash, the same rule the parser enforces.
    if (r.hasSha1) {
      for (std::size_t i = 0; i < saved.spares.size() && i < kSavedSpareLimit; ++i) {
        out += "spare=" + platform::formatEndpoint(saved.spares[i]) + "\n";
      }
    }
    out += "end\n";
  }
  return out;
}

std::vector<SavedDownload> parseDownloadList(std::string_view text) {
  std::vector<SavedDownload> out;
  std::optional<Reading> current;
  bool first = true;
  // Reading stops once kSavedDownloadLimit downloads are kept, whatever text is left.
  while (!text.empty() && out.size() < kSavedDownloadLimit) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      // Another format (or none): nothing in it is taken for a download.
      if (line != kFormatLine) return out;
      first = false;
      continue;
    }
    if (line == "download") {
      // A "download" line inside an open block starts over and drops the fields read so far.
      current.emplace();
    } else if (line == "end") {
      if (current && current->complete()) {
        // Spares are sources of a content: without a hash there is none.
        if (!current->saved.result.hasSha1) current->saved.spares.clear();
        out.push_back(std::move(current->saved));
      }
      current.reset();
    } else if (current) {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos) {
        readField(*current, line.substr(0, equals), line.substr(equals + 1));
      }
    }
  }
  return out;
}

std::vector<SavedDownload> loadDownloadList(const std::string& path) {
  std::string text;
  // A failed read yields an empty list, the same as a file without downloads.
  if (!platform::readFile(path, kReadLimit, text)) return {};
  return parseDownloadList(text);
}

}  // namespace qv::http
