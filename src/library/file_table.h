// The shared library: the files of the shared folders as an immutable table,
// with a search index, built whole by the scanner thread and published to the
// loop thread in one piece. Readers hold a FileTablePtr for as long as they
// use entries, so no entry they see is ever released under them, and counting
// and collecting the results of one query see one and the same table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/keywords.h"
#include "platform/sha1.h"

namespace qv::library {

// Index 0 never names a file: a table holds at most 99,999 files.
inline constexpr std::uint32_t kFileTableSize = 100000;
inline constexpr std::uint32_t kMaxFiles = kFileTableSize - 1;
// Names and search texts are matched on their first 255 characters.
inline constexpr std::size_t kMatchLength = 255;
// A query hit carries at most 255 results.
inline constexpr std::uint32_t kMaxResults = 255;

struct SharedFile {
  // As the scan reached it, no trailing separator added; one string for all
  // the files of a folder added one after another.
  std::shared_ptr<const std::string> directory;
  std::string fileName;        // without directory; empty = no file
  std::uint32_t fileSize = 0;  // low 32 bits of the size in bytes
  // The SHA-1 of the file's bytes, when the scan could read them.
  platform::Sha1Digest sha1{};
  bool hasSha1 = false;

  const std::string& folder() const {
    static const std::string kNone;
    return directory ? *directory : kNone;
  }
};

// The modification time of a file whose time the scan did not learn.
inline constexpr std::int64_t kTimeUnknown = INT64_MIN;

class FileTable {
 public:
  // Appends a file as the next index (1, 2, ...); false when the table is full.
  // `modified` (ns since the epoch) is the time the walk saw, kept with the
  // full size for the hash cache (see hash_cache.h): kTimeUnknown when the
  // walk did not look.
  bool add(std::string_view directory, std::string fileName, std::uint64_t size,
           std::int64_t modified = kTimeUnknown);
  // Gives entry `index` its content hash; before finish() (or finish() again
  // after it). No-op for an index that names no file.
  void setSha1(std::uint32_t index, const platform::Sha1Digest& sha1);
  // Builds the search index, the keyword slots and the hash lookup; call
  // after the last add() and setSha1(). When `previous` holds the very same
  // names in the same order, its index and keyword slots are taken over
  // instead of being built again (and its hash lookup too when the hashes
  // are the same): a rescan that changed nothing costs little, and the
  // tables share the memory. A copy of a finished table keeps its index
  // until files are added.
  void finish(const FileTable* previous = nullptr);

  // Indexes the names on a thread of its own while they are added, so that
  // finish() finds the index (nearly) built: a scan's walk and the indexing
  // of its names overlap. While the names are those of `like` (a finished
  // table, usually the last scan's) they are only compared, and finish(like)
  // then shares its index. Before the first add(); a copy of the table does
  // not take the thread over (its finish() builds the index itself).
  void indexInBackground(const FileTable* like = nullptr);

  // The size and modification time the walk saw for entry k; false when the
  // walk did not record them (or k names no file).
  bool walkStat(std::uint32_t index, std::uint64_t* size, std::int64_t* modified) const;

  // The slots of every keyword of every name (see keywords.h); empty before
  // finish().
  const KeywordSlots& keywordSlots() const;

  // How many files the scan that built the table read to hash them (the
  // others' hashes came from the hash cache).
  std::uint32_t filesHashed() const { return filesHashed_; }
  void setFilesHashed(std::uint32_t count) { filesHashed_ = count; }

  // A scan that could not walk a folder for a passing reason (the process
  // or system out of descriptors or memory) notes it: the table is then not
  // the library, only part of it. The first reason noted is kept.
  void noteFailure(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
  }
  // The reason noted; empty for a table of a complete scan.
  const std::string& failure() const { return failure_; }

  std::uint32_t fileCount() const { return static_cast<std::uint32_t>(files_.size()) - 1; }
  std::uint32_t kilobytesShared() const { return kilobytes_; }
  // Entry k for 1 <= k <= fileCount(); nullptr otherwise.
  const SharedFile* entry(std::uint32_t index) const;

  // The indices of the first `limit` files (in index order) whose names match
  // the search text by the word rule (see matchesQuery). Same results as
  // walking every entry with matchesQuery, much faster.
  std::vector<std::uint32_t> findMatches(std::string_view text,
                                         std::uint32_t limit = kMaxResults) const;
  // The indices of the first `limit` files (in index order) whose content
  // has this SHA-1.
  std::vector<std::uint32_t> findBySha1(const platform::Sha1Digest& sha1,
                                        std::uint32_t limit = kMaxResults) const;

 private:
  struct WalkStat {
    std::uint64_t size = 0;
    std::int64_t modified = kTimeUnknown;
  };

  std::vector<SharedFile> files_{SharedFile{}};  // entry 0 unused
  std::vector<WalkStat> walkStats_{WalkStat{}};  // one per entry
  std::uint32_t kilobytes_ = 0;
  std::uint32_t filesHashed_ = 0;
  std::uint32_t withSha1_ = 0;  // entries given a hash
  std::string failure_;
  // (the name index: upper-cased names, n-gram postings, the keyword slots;
  // the hash lookup; both defined by the implementation and shared, never
  // changed, by tables with the same names or hashes)
  struct Index;
  struct HashIndex;
  struct Background;
  // Owns the indexing thread; copies start without one.
  struct BackgroundSlot {
    BackgroundSlot();
    ~BackgroundSlot();
    BackgroundSlot(const BackgroundSlot&);
    BackgroundSlot& operator=(const BackgroundSlot&);
    std::unique_ptr<Background> background;
  };
  std::shared_ptr<const Index> index_;
  std::shared_ptr<const HashIndex> hashIndex_;
  BackgroundSlot background_;
};

using FileTablePtr = std::shared_ptr<const FileTable>;

// The word rule: the first 255 characters of the text, "*" read as a blank,
// ASCII upper-cased, split at blanks (only ' ' separates; runs count as one);
// no word: false; otherwise true when every word occurs as a substring of
// the first 255 characters of the upper-cased name.
bool matchesQuery(std::string_view text, std::string_view fileName);

}  // namespace qv::library
