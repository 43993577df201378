#include "http/partial_file.h"

#include <filesystem>
#include <system_error>

#include "library/urn.h"
#include "platform/file.h"
#include "platform/inet.h"
#include "platform/profile_file.h"

namespace qv::http {

namespace {

// A marker larger than this is none of ours.
constexpr std::size_t kMarkerLimit = 64 * 1024;
// The most byte ranges a marker keeps (leaving later ones out only claims less).
constexpr std::size_t kMarkerRanges = 2000;
constexpr std::string_view kDoneKey = "done=";

// Where the marker of the file at `path` lies: "FOLDER/.quorvane-partial/NAME.qvpart".
std::string markerPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "/" + kPartialFolder + "/" + name + ".qvpart";
}

// The lines that name the result.
std::string markerName(const gnutella::SearchResult& result) {
  std::string text = "quorvane partial download\nsize=" + std::to_string(result.fileSize) + "\n";
  if (result.hasSha1) return text + "urn=" + library::sha1Urn(result.sha1) + "\n";
  return text + "source=" + platform::formatAddress(result.hostAddress) + ":" +
         std::to_string(result.hostPort) + "/" + std::to_string(result.fileIndex) + "\n";
}

// The text of the marker at `path` when it names `result`.
std::optional<std::string> markerOf(const std::string& path, const gnutella::SearchResult& result) {
  if (!platform::regularFileId(path) || platform::regularFileSize(path) > result.fileSize) {
    return std::nullopt;
  }
  std::string text;
  if (!platform::readFile(markerPath(path), kMarkerLimit, text)) return std::nullopt;
  const std::string name = markerName(result);
  if (!text.starts_with(name)) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(name.size());
  if (!rest.empty() && !(rest.starts_with(kDoneKey) && rest.ends_with('\n'))) return std::nullopt;
  return text;
}

}  // namespace

bool markPartial(const std::string& path, const gnutella::SearchResult& result,
                 const ByteRanges& done) {
  const std::string marker = markerPath(path);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(marker).parent_path(), error);
  // Not synced: a marker rewritten every second would make each sync flush
  // the download's own bytes (and, with a journal, others' too) on the
  // loop's thread. A killed program leaves the marker behind the bytes as
  // the kernel holds both; only a power cut could leave it ahead of them,
  // and a file with a hash is checked whole before it is taken.
  return platform::writeFileAtomically(
      marker,
      markerName(result) + std::string(kDoneKey) + formatByteRanges(done, kMarkerRanges) + "\n",
      false);
}

bool isPartialOf(const std::string& path, const gnutella::SearchResult& result) {
  return markerOf(path, result).has_value();
}

std::optional<ByteRanges> partialBytes(const std::string& path,
                                       const gnutella::SearchResult& result) {
  const std::optional<std::string> text = markerOf(path, result);
  if (!text) return std::nullopt;
  const std::uint64_t length = platform::regularFileSize(path);
  const std::size_t at = markerName(result).size();
  ByteRanges held;
  if (at == text->size()) {
    held.add(0, length);
    return held;
  }
  const std::string_view line =
      std::string_view(*text).substr(at + kDoneKey.size(), text->size() - at - kDoneKey.size() - 1);
  // A map that cannot be read claims nothing: the bytes are fetched again.
  if (std::optional<ByteRanges> parsed = parseByteRanges(line, result.fileSize)) held = *parsed;
  held.clip(length);
  return held;
}

void unmarkPartial(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(markerPath(path), error);
}

std::string numberedPath(const std::string& path, int n) {
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  // A name's leading dot starts no extension.
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + " (" + std::to_string(n) + ")" + path.substr(dot);
}

}  // namespace qv::http
