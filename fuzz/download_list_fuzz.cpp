// The download list file on arbitrary text: every download read is whole and
// within the bounds, and what is read survives being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/download_list.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const qv::gnutella::SearchResult& a, const qv::gnutella::SearchResult& b) {
  const auto pushes = [](const qv::gnutella::SearchResult& r) {
    return r.trailer && r.trailer->push.value_or(false);
  };
  return a.fileName == b.fileName && a.fileSize == b.fileSize && a.fileIndex == b.fileIndex &&
         a.hostAddress == b.hostAddress && a.hostPort == b.hostPort && a.hasSha1 == b.hasSha1 &&
         (!a.hasSha1 || a.sha1 == b.sha1) && a.servent == b.servent && pushes(a) == pushes(b) &&
         a.pushProxies == b.pushProxies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<qv::http::SavedDownload> read = qv::http::parseDownloadList(text);
  check(read.size() <= qv::http::kSavedDownloadLimit);
  for (const qv::http::SavedDownload& d : read) {
    const qv::gnutella::SearchResult& r = d.result;
    check(!r.fileName.empty() && r.fileName.size() <= qv::gnutella::kResultNameLimit);
    check(r.pushProxies.size() <= qv::http::kSavedProxyLimit);
    check(d.spares.size() <= qv::http::kSavedSpareLimit);
    check(r.hasSha1 || d.spares.empty());
    check(r.link == qv::platform::kInvalidSocket);
  }
  const std::vector<qv::http::SavedDownload> again =
      qv::http::parseDownloadList(qv::http::formatDownloadList(read));
  check(again.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    check(same(read[i].result, again[i].result) && read[i].spares == again[i].spares);
  }
  return 0;
}
