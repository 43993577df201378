// The content hashes of shared files, kept from scan to scan so that a file
// whose path, size and modification time have not changed is not read again.
// The cache file ("sharehash.dat" beside the settings file) is text, one
// file a line after a first line naming the format:
//   QVHASH1
//   <size> <modification time, ns since the epoch> <base32 SHA-1> <path>
// The path runs to the end of the line; a path holding a line break is never
// written. A line that cannot be read is skipped (a file cut short loses at
// most its last line), a file without the first line is ignored whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/file_table.h"
#include "platform/sha1.h"

struct stat;

namespace qv::library {

// A cache file is read only up to this size (about 150 bytes per file, for
// the table's largest library many times over).
inline constexpr std::size_t kHashCacheReadLimit = 64u << 20;

class HashCache {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // ns since the epoch
    platform::Sha1Digest sha1{};
  };

  // Replaces the contents with what `text` holds (see the file format above).
  void parse(std::string_view text);
  std::string serialize() const;
  // Replaces the contents with the file's; a missing or unreadable file
  // leaves the cache empty.
  void load(const std::string& path);
  // Writes the file atomically; false when it could not be written.
  bool save(const std::string& path) const;

  // The hash of `path` when its size and modification time are the ones stored.
  std::optional<platform::Sha1Digest> find(const std::string& path, std::uint64_t size,
                                           std::int64_t modified) const;
  void store(const std::string& path, const Entry& entry) { entries_[path].entry = entry; }
  std::size_t size() const { return entries_.size(); }

  // A scan's round: the entries it finds (findSeen) or stores (storeSeen)
  // from beginScan() on are the files it shares; dropUnseen() then drops
  // the others, the files no longer shared.
  void beginScan();
  // As find(), marking the entry seen when it matches.
  std::optional<platform::Sha1Digest> findSeen(const std::string& path, std::uint64_t size,
                                               std::int64_t modified);
  // As store(), marking the entry seen.
  void storeSeen(const std::string& path, const Entry& entry);
  // Drops every entry the round has not seen (nothing to do when it saw them all).
  void dropUnseen();
  // Whether the entries changed since beginScan() (stored anew or
  // differently, or dropped).
  bool changedThisScan() const { return changed_; }

 private:
  struct Stored {
    Entry entry;
    std::uint32_t scan = 0;  // the round that last saw it; 0: none
  };
  void markSeen(Stored& stored);

  std::unordered_map<std::string, Stored> entries_;
  std::uint32_t scan_ = 0;
  std::size_t seenThisScan_ = 0;
  bool changed_ = false;
};

// A file's modification time as the cache stores it: ns since the epoch.
std::int64_t modifiedNs(const struct stat& st);

// A file of a table whose hash is not in the cache, with the size and
// modification time the cache is to store with its hash.
struct FileToHash {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// Gives every file of `table` whose hash `cache` holds that hash, marking its
// entry seen: a file is as the cache saw it when its size and modification
// time are the ones stored (as the walk saw them, or else as the file
// system tells now). The others, in index order, are to be read; a file the
// system no longer finds is in neither. Files are looked up as they are
// added (upTo after each, while the entry is fresh in the processor's
// cache), or all at once after the walk.
class CacheLookup {
 public:
  CacheLookup(FileTable& table, HashCache& cache) : table_(table), cache_(cache) {}
  // Looks up the files not looked up yet, through index `last`.
  void upTo(std::uint32_t last);
  // The files to read, once every file has been looked up.
  std::vector<FileToHash> take() { return std::move(toRead_); }

 private:
  FileTable& table_;
  HashCache& cache_;
  std::uint32_t done_ = 0;
  std::string path_;  // reused from file to file
  std::vector<FileToHash> toRead_;
};

// Reads the files and gives each its hash, stored in `cache` as seen. A file
// that cannot be read, or that changed while it was read, keeps no hash.
// `stop` is polled between files and while one is read. Returns the number
// of files read (tried).
std::uint32_t hashFromFiles(FileTable& table, const std::vector<FileToHash>& files,
                            HashCache& cache, const std::function<bool()>& stop);

}  // namespace qv::library
