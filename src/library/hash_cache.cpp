/*
 * Keeps a cache from file path to size, modification time in nanoseconds and SHA-1, so that a scan
 * reads only the files whose size or time differ from what was stored. The text form is a header
 * line followed by one line per entry, "size modified base32-digest path". A scan calls beginScan,
 * then findSeen and storeSeen mark the entries it meets, and dropUnseen removes the rest.
 * CacheLookup::upTo puts cached hashes into a FileTable and queues the other files, which
 * hashFromFiles reads, checks as unchanged and stores back.
 */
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
  // Reads the field before the first blank and consumes it along with the blank. For example, "12
  // 34 …" gives 12 and leaves "34 …". It fails when there is no blank, when the field is empty, or
  // when the field holds characters that are not part of the number.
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
  // Requires 32 digest characters, a blank, and at least one path character after it.
  if (line.size() < kDigestText + 2 || line[kDigestText] != ' ') return false;
  const auto digest = platform::base32Decode(line.substr(0, kDigestText));
  if (!digest || digest->size() != entry.sha1.size()) return false;
  std::copy(digest->begin(), digest->end(), entry.sha1.begin());
  path.assign(line.substr(kDigestText + 1));
  // A path holding a NUL makes the whole line invalid.
  return path.find('\0') == std::string::npos;
}

}  // namespace

std::int64_t modifiedNs(const struct stat& st) {
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void HashCache::parse(std::string_view text) {
  entries_.clear();
  std::size_t at = text.find('\n');
  // A missing or different header leaves the cache empty rather than parsing the lines.
  if (at == std::string_view::npos || text.substr(0, at) != kFirstLine) return;
  ++at;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // cut short: the last line is incomplete
    std::string path;
    Entry entry;
    // Invalid lines are skipped. When a path appears twice, the later line wins.
    if (readLine(text.substr(at, end - at), path, entry)) entries_[std::move(path)].entry = entry;
    at = end + 1;
  }
}

std::string HashCache::serialize() const {
  std::string out(kFirstLine);
  out += '\n';
  for (const auto& [path, stored] : entries_) {
    // A path containing a newline would split its line when read back, so it is not written.
    if (path.find('\n') != std::string::npos) continue;
    const Entry& entry = stored.entry;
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
  // When the read fails, the text is emptied, so parse leaves an empty cache.
  if (!platform::readFile(path, kHashCacheReadLimit, text)) text.clear();
  parse(text);
}

bool HashCache::save(const std::string& path) const {
  return platform::writeFileAtomically(path, serialize());
}

std::optional<platform::Sha1Digest> HashCache::find(const std::string& path, std::uint64_t size,
                                                    std::int64_t modified) const {
  const auto it = entries_.find(path);
  // A hit needs both the size and the time to equal the stored ones. Unlike findSeen, it marks
  // nothing.
  if (it == entries_.end() || it->second.entry.size != size ||
      it->second.entry.modified != modified) {
    return std::nullopt;
  }
  return it->second.entry.sha1;
}

void HashCache::beginScan() {
  ++scan_;
  seenThisScan_ = 0;
  changed_ = false;
}

void HashCache::markSeen(Stored& stored) {
  // Counts each entry at most once per scan, so dropUnseen can compare the count with the map
  // size.
  if (stored.scan != scan_) ++seenThisScan_;
  stored.scan = scan_;
}

std::optional<platform::Sha1Digest> HashCache::findSeen(const std::string& path,
                                                        std::uint64_t size,
                                                        std::int64_t modified) {
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.entry.size != size ||
      it->second.entry.modified != modified) {
    return std::nullopt;
  }
  markSeen(it->second);
  return it->second.entry.sha1;
}

void HashCache::storeSeen(const std::string& path, const Entry& entry) {
  Stored& stored = entries_[path];
  if (stored.entry.size != entry.size || stored.entry.modified != entry.modified ||
      stored.entry.sha1 != entry.sha1 || stored.scan == 0) {
    changed_ = true;
  }
  stored.entry = entry;
  markSeen(stored);
}

void HashCache::dropUnseen() {
  // When every entry was seen, nothing can be erased, so the pass is skipped.
  if (seenThisScan_ == entries_.size()) return;
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [this](const auto& item) { return item.second.scan != scan_; });
  if (entries_.size() != before) changed_ = true;
}

namespace {

// `file`'s path into `path` (its buffer reused from file to file).
void pathOf(const SharedFile& file, std::string& path) {
  path.assign(file.folder());
  // A separator is added only when the folder lacks one, so an empty folder gives "/name".
  if (path.empty() || path.back() != '/') path += '/';
  path += file.fileName;
}

}  // namespace

void CacheLookup::upTo(std::uint32_t last) {
  // done_ persists across calls, so upTo can follow a growing table and handles each index once.
  last = std::min(last, table_.fileCount());
  const bool empty = cache_.size() == 0;
  for (; done_ < last; ++done_) {
    const std::uint32_t k = done_ + 1;
    FileToHash seen{k, 0, 0};
    const bool walked = table_.walkStat(k, &seen.size, &seen.modified);
    // With an empty cache and walk stats already known, no lookup can hit, so the path and stat
    // are skipped.
    if (walked && empty) {  // nothing to find: no path to build
      toRead_.push_back(seen);
      continue;
    }
    const SharedFile* file = table_.entry(k);
    if (file->fileName.empty()) continue;
    pathOf(*file, path_);
    if (!walked) {
      struct stat st {};
      // Files that cannot be stat'ed or are not regular files are neither looked up nor queued.
      if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      seen.size = static_cast<std::uint64_t>(st.st_size);
      seen.modified = modifiedNs(st);
    }
    if (const auto cached = cache_.findSeen(path_, seen.size, seen.modified)) {
      table_.setSha1(k, *cached);
    } else {
      toRead_.push_back(seen);
    }
  }
}

std::uint32_t hashFromFiles(FileTable& table, const std::vector<FileToHash>& files,
                            HashCache& cache, const std::function<bool()>& stop) {
  std::uint32_t read = 0;
  std::string path;
  for (const FileToHash& file : files) {
    // stop is checked before each file and is also passed on, so a long read can end early.
    if (stop && stop()) break;
    const SharedFile* shared = table.entry(file.index);
    if (shared == nullptr) continue;
    pathOf(*shared, path);
    // Counts every file whose read was attempted, even when hashing then fails.
    ++read;
    std::uint64_t hashedBytes = 0;
    const auto digest = platform::sha1OfFile(path, stop, &hashedBytes);
    if (!digest) continue;
    // A file that changed since the size and time were taken has no one
    // hash: left without one until a later scan finds it settled.
    struct stat after {};
    // For example, if the queued size is 1000 but 1200 bytes were hashed, the file is skipped and
    // stays without a hash or cache entry.
    if (::stat(path.c_str(), &after) != 0 || hashedBytes != file.size ||
        static_cast<std::uint64_t>(after.st_size) != file.size ||
        modifiedNs(after) != file.modified) {
      continue;
    }
    table.setSha1(file.index, *digest);
    cache.storeSeen(path, HashCache::Entry{file.size, file.modified, *digest});
  }
  return read;
}

}  // namespace qv::library
