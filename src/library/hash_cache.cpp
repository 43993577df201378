#include "library/hash_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "platform/base32.h"
#include "platform/profile_file.h"

namespace qv::library {

namespace {

constexpr std::string_view kFirstLine = "QVHASH1";
constexpr std::size_t kDigestText = 32;  // base32 characters of a SHA-1

template <typename Number>
bool readNumber(std::string_view& line, Number& value) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const char* end = line.data() + blank;
  const auto [ptr, error] = std::from_chars(line.data(), end, value);
  if (error != std::errc() || ptr != end) return false;
  line.remove_prefix(blank + 1);
  return true;
}

bool readLine(std::string_view line, std::string& path, HashCache::Entry& entry) {
  if (!readNumber(line, entry.size) || !readNumber(line, entry.modified)) return false;
  if (line.size() < kDigestText + 2 || line[kDigestText] != ' ') return false;
  const auto digest = platform::base32Decode(line.substr(0, kDigestText));
  if (!digest || digest->size() != entry.sha1.size()) return false;
  std::copy(digest->begin(), digest->end(), entry.sha1.begin());
  path.assign(line.substr(kDigestText + 1));
  return path.find('\0') == std::string::npos;
}

std::string pathOf(const SharedFile& file) {
  std::string path = file.directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += file.fileName;
  return path;
}

std::int64_t modifiedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void HashCache::parse(std::string_view text) {
  entries_.clear();
  std::size_t at = text.find('\n');
  if (at == std::string_view::npos || text.substr(0, at) != kFirstLine) return;
  ++at;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // cut short: the last line is incomplete
    std::string path;
    Entry entry;
    if (readLine(text.substr(at, end - at), path, entry)) entries_[std::move(path)] = entry;
    at = end + 1;
  }
}

std::string HashCache::serialize() const {
  std::string out(kFirstLine);
  out += '\n';
  for (const auto& [path, entry] : entries_) {
    if (path.find('\n') != std::string::npos) continue;
    out += std::to_string(entry.size);
    out += ' ';
    out += std::to_string(entry.modified);
    out += ' ';
    out += platform::base32Encode(entry.sha1.data(), entry.sha1.size());
    out += ' ';
    out += path;
    out += '\n';
  }
  return out;
}

void HashCache::load(const std::string& path) {
  std::string text;
  if (!platform::readFile(path, kHashCacheReadLimit, text)) text.clear();
  parse(text);
}

bool HashCache::save(const std::string& path) const {
  return platform::writeFileAtomically(path, serialize());
}

std::optional<platform::Sha1Digest> HashCache::find(const std::string& path, std::uint64_t size,
                                                    std::int64_t modified) const {
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.size != size || it->second.modified != modified) {
    return std::nullopt;
  }
  return it->second.sha1;
}

std::uint32_t hashSharedFiles(FileTable& table, const HashCache& known, HashCache& seen,
                              const std::function<bool()>& stop, bool readFiles) {
  std::uint32_t read = 0;
  for (std::uint32_t k = 1; k <= table.fileCount(); ++k) {
    if (stop && stop()) break;
    const SharedFile* file = table.entry(k);
    if (file == nullptr || file->fileName.empty()) continue;
    const std::string path = pathOf(*file);
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    HashCache::Entry entry;
    entry.size = static_cast<std::uint64_t>(before.st_size);
    entry.modified = modifiedNs(before);
    if (const auto cached = known.find(path, entry.size, entry.modified)) {
      entry.sha1 = *cached;
    } else if (!readFiles) {
      ++read;
      continue;
    } else {
      ++read;
      std::uint64_t hashedBytes = 0;
      const auto digest = platform::sha1OfFile(path, stop, &hashedBytes);
      if (!digest) continue;
      // A file that changed while it was read has no one hash: left without
      // one until a later scan finds it settled.
      struct stat after {};
      if (::stat(path.c_str(), &after) != 0 || hashedBytes != entry.size ||
          static_cast<std::uint64_t>(after.st_size) != entry.size ||
          modifiedNs(after) != entry.modified) {
        continue;
      }
      entry.sha1 = *digest;
    }
    table.setSha1(k, entry.sha1);
    seen.store(path, entry);
  }
  table.setFilesHashed(readFiles ? read : 0);
  return read;
}

}  // namespace qv::library
