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
constexpr std::size_t kMarkerLimit = 512;

// Where the marker of the file at `path` lies: "FOLDER/.quorvane-partial/NAME.qvpart".
std::string markerPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "/" + kPartialFolder + "/" + name + ".qvpart";
}

std::string markerText(const gnutella::SearchResult& result) {
  std::string text = "quorvane partial download\nsize=" + std::to_string(result.fileSize) + "\n";
  if (result.hasSha1) return text + "urn=" + library::sha1Urn(result.sha1) + "\n";
  return text + "source=" + platform::formatAddress(result.hostAddress) + ":" +
         std::to_string(result.hostPort) + "/" + std::to_string(result.fileIndex) + "\n";
}

}  // namespace

bool markPartial(const std::string& path, const gnutella::SearchResult& result) {
  const std::string marker = markerPath(path);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(marker).parent_path(), error);
  return platform::writeFileAtomically(marker, markerText(result));
}

bool isPartialOf(const std::string& path, const gnutella::SearchResult& result) {
  if (!platform::regularFileId(path) || platform::regularFileSize(path) > result.fileSize) {
    return false;
  }
  std::string text;
  return platform::readFile(markerPath(path), kMarkerLimit, text) && text == markerText(result);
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
