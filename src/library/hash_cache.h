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

#include "library/file_table.h"
#include "platform/sha1.h"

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
  void store(const std::string& path, const Entry& entry) { entries_[path] = entry; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// Gives every file of `table` its hash: from `known` when the file is as the
// cache saw it, otherwise by reading it. A file that cannot be read keeps no
// hash. `seen` receives the entries of every hashed file (and only those:
// files no longer shared drop out of it). `stop` is polled between files and
// while one is read. Returns the number of files read; the table keeps it
// too (FileTable::filesHashed). With `readFiles` false only the cache is
// used, and the return value is the number of files that would be read.
std::uint32_t hashSharedFiles(FileTable& table, const HashCache& known, HashCache& seen,
                              const std::function<bool()>& stop, bool readFiles = true);

}  // namespace qv::library
