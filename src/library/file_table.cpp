#include "library/file_table.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "library/word_query.h"

namespace qv::library {

// ---------------------------------------------------------------------------
// The word rule

WordQuery::WordQuery(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kMatchLength));
  buffer_.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    buffer_[i] = c == '*' ? ' ' : upperAscii(c);
  }
  std::size_t i = 0;
  while (i < buffer_.size()) {
    while (i < buffer_.size() && buffer_[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < buffer_.size() && buffer_[i] != ' ') ++i;
    if (i > start) words_.emplace_back(start, i - start);
  }
  // Longer words reject more names: try them first. Order does not change
  // the outcome.
  std::stable_sort(words_.begin(), words_.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
}

bool WordQuery::matchesUpper(std::string_view upperName) const {
  if (words_.empty()) return false;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (upperName.find(word(i)) == std::string_view::npos) return false;
  }
  return true;
}

namespace {

// Upper-cases the first 255 characters of `name` into `out`; returns them.
std::string_view upperPrefix(std::string_view name, std::array<char, kMatchLength>& out) {
  const std::size_t n = std::min(name.size(), kMatchLength);
  for (std::size_t i = 0; i < n; ++i) out[i] = upperAscii(name[i]);
  return std::string_view(out.data(), n);
}

}  // namespace

bool matchesQuery(std::string_view text, std::string_view fileName) {
  const WordQuery query(text);
  if (query.empty()) return false;
  std::array<char, kMatchLength> buffer;
  return query.matchesUpper(upperPrefix(fileName, buffer));
}

// ---------------------------------------------------------------------------
// The search index

namespace {

// The index is cut into segments of this many consecutive names, each with
// postings of its own: a segment's postings are built where they fit in the
// processor's cache, and as soon as its names are in (see
// FileTable::indexInBackground).
constexpr int kSegmentBits = 12;
constexpr std::uint32_t kSegmentSize = std::uint32_t{1} << kSegmentBits;
constexpr int kMinBucketBits = 8;
constexpr int kMaxBucketBits = 15;
static_assert(kMaxBucketBits <= 16 && kSegmentBits <= 16,
              "buckets and names in a segment fit 16 bits");
// Names handed to the indexing thread at once.
constexpr std::size_t kBatchSize = 1024;

std::uint32_t trigramHash(const char* p) {
  const std::uint32_t x = static_cast<std::uint8_t>(p[0]) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 8) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[2])) << 16);
  return x * 0x9E3779B1u;
}

std::uint32_t pairOf(const char* p) {
  return static_cast<std::uint8_t>(p[0]) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 8);
}

// A run of consecutive names, first .. first + size() - 1, upper-cased and
// cut to 255 characters, back to back, with a hashed trigram index over them.
// Bucket b's postings are postings[bucketStart[b] .. bucketStart[b + 1]):
// the names (once each, in index order, as offsets from `first`) holding a
// trigram whose hash's top bucketBits bits are b. Hash collisions only add
// candidates; every candidate is checked against the words themselves.
struct Segment {
  std::uint32_t first = 1;
  std::string upper;
  std::vector<std::uint32_t> offsets{0};  // name first + i is upper[offsets[i] .. offsets[i + 1])
  int bucketBits = kMinBucketBits;
  std::vector<std::uint32_t> bucketStart;  // empty until the postings are built
  std::vector<std::uint16_t> postings;

  std::uint32_t size() const { return static_cast<std::uint32_t>(offsets.size() - 1); }
  std::string_view name(std::uint32_t i) const {
    return std::string_view(upper).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
  std::uint32_t bucket(std::uint32_t hash) const { return hash >> (32 - bucketBits); }
  std::uint32_t listSize(std::uint32_t b) const { return bucketStart[b + 1] - bucketStart[b]; }

  // First pass: each name's distinct buckets in the order met (`sequence`,
  // name i's up to sequenceEnd[i]), counted per bucket; `last` keeps a name
  // from counting twice in one bucket (offsets count from 1 there, so 0 means
  // none). Second pass: the names into their buckets' postings.
  void buildPostings() {
    const std::uint32_t n = size();
    std::size_t trigrams = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t len = offsets[i + 1] - offsets[i];
      if (len >= 3) trigrams += len - 2;
    }
    // About one bucket per trigram, within bounds.
    int bits = kMinBucketBits;
    while (bits < kMaxBucketBits && (std::size_t{1} << bits) < trigrams) ++bits;
    bucketBits = bits;
    const std::size_t buckets = std::size_t{1} << bits;
    struct Tally {
      std::uint32_t last = 0;
      std::uint32_t count = 0;
    };
    std::vector<Tally> tally(buckets);
    std::vector<std::uint16_t> sequence;
    sequence.reserve(trigrams);
    std::vector<std::uint32_t> sequenceEnd(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string_view text = name(i);
      for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
        const std::uint32_t b = bucket(trigramHash(text.data() + at));
        Tally& t = tally[b];
        if (t.last != i + 1) {
          t.last = i + 1;
          ++t.count;
          sequence.push_back(static_cast<std::uint16_t>(b));
        }
      }
      sequenceEnd[i] = static_cast<std::uint32_t>(sequence.size());
    }
    bucketStart.resize(buckets + 1);
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      bucketStart[b] = sum;
      sum += tally[b].count;
      tally[b].count = bucketStart[b];  // from here on: where the bucket's next posting goes
    }
    bucketStart[buckets] = sum;
    postings.resize(sum);
    std::uint32_t j = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (; j < sequenceEnd[i]; ++j) {
        postings[tally[sequence[j]].count++] = static_cast<std::uint16_t>(i);
      }
    }
  }
};

}  // namespace

// The search index of a table's names, built from the names alone (so tables
// with the same names share it): the segments, which characters and pairs
// of characters occur inside some name (words under three characters have no
// trigram: one that occurs nowhere matches nothing), which trigram hashes
// occur (by their top 16 bits: a word with a trigram that occurs nowhere
// matches nothing), and the names' keyword slots.
struct FileTable::Index {
  std::uint32_t count = 0;  // names indexed: 1 .. count
  std::vector<Segment> segments;
  std::array<std::uint8_t, 256> singles{};
  std::vector<std::uint8_t> pairs = std::vector<std::uint8_t>(65536);     // [c0 | c1 << 8]
  std::vector<std::uint8_t> trigrams = std::vector<std::uint8_t>(65536);  // [hash >> 16]
  KeywordSlots keywords;

  // Takes the next name (count + 1); a segment's postings are built as soon
  // as it is full.
  void add(std::string_view fileName) {
    if (segments.empty() || segments.back().size() == kSegmentSize) {
      segments.emplace_back();
      segments.back().first = count + 1;
    }
    Segment& segment = segments.back();
    const std::size_t len = std::min(fileName.size(), kMatchLength);
    const std::size_t at = segment.upper.size();
    segment.upper.resize(at + len);
    char* out = segment.upper.data() + at;
    for (std::size_t i = 0; i < len; ++i) out[i] = upperAscii(fileName[i]);
    segment.offsets.push_back(static_cast<std::uint32_t>(at + len));
    for (std::size_t i = 0; i < len; ++i) {
      singles[static_cast<std::uint8_t>(out[i])] = 1;
      if (i + 1 < len) pairs[pairOf(out + i)] = 1;
      if (i + 2 < len) trigrams[trigramHash(out + i) >> 16] = 1;
    }
    keywords.addFileName(fileName);
    ++count;
    if (segment.size() == kSegmentSize) segment.buildPostings();
  }
  // After the last add(): the last segment's postings.
  void close() {
    if (!segments.empty() && segments.back().bucketStart.empty()) {
      segments.back().buildPostings();
    }
  }

  // Whether `other` was built from names that give the same index: the same
  // upper-cased names and keywords.
  bool sameNamesAs(const Index& other) const {
    if (count != other.count || !(keywords == other.keywords) ||
        segments.size() != other.segments.size()) {
      return false;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].upper != other.segments[i].upper ||
          segments[i].offsets != other.segments[i].offsets) {
        return false;
      }
    }
    return true;
  }

  const Segment& segmentOf(std::uint32_t k) const { return segments[(k - 1) >> kSegmentBits]; }
  std::string_view name(std::uint32_t k) const {
    const Segment& segment = segmentOf(k);
    return segment.name(k - segment.first);
  }
  // Whether the (upper-cased) word of one or two characters occurs in some name.
  bool mayHold(std::string_view word) const {
    if (word.size() == 1) return singles[static_cast<std::uint8_t>(word[0])] != 0;
    return pairs[pairOf(word.data())] != 0;
  }
};

// Names handed over in batches to a thread that indexes them as they come.
// While they are the names of a given earlier index, one by one (as a rescan
// that changed nothing finds them), they are only compared with it: that
// index is then the answer. The first name that differs has everything
// indexed from the start.
struct FileTable::Background {
  struct Batch {
    std::string bytes;
    std::vector<std::size_t> ends;
  };

  explicit Background(std::shared_ptr<const Index> like)
      : previous(std::move(like)), thread([this] { work(); }) {}
  ~Background() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      abandoned = true;
    }
    handed.notify_one();
    if (thread.joinable()) thread.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The adding thread's side.
  void add(std::string_view name) {
    current.bytes.append(name);
    current.ends.push_back(current.bytes.size());
    if (current.ends.size() == kBatchSize) handOver();
  }
  void handOver() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(std::move(current));
    }
    handed.notify_one();
    current = Batch{};
    current.bytes.reserve(kBatchSize * 64);
    current.ends.reserve(kBatchSize);
  }
  // Hands over what is left and waits for the index.
  std::shared_ptr<const Index> finish() {
    if (!current.ends.empty()) handOver();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    handed.notify_one();
    thread.join();
    return result;
  }

  // The indexing thread's side.
  void work() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        handed.wait(lock, [this] { return abandoned || ended || !batches.empty(); });
        if (abandoned) return;
        if (batches.empty()) break;  // ended, and everything taken
        batch = std::move(batches.front());
        batches.pop_front();
      }
      if (previous != nullptr && matches(batch)) {
        kept.push_back(std::move(batch));
        continue;
      }
      indexKept();
      indexBatch(batch);
    }
    if (previous != nullptr && matched == previous->count) {
      result = std::move(previous);
      return;
    }
    indexKept();
    index->close();
    result = std::move(index);
  }
  // Whether every name of the batch is the next name of `previous`.
  bool matches(const Batch& batch) {
    std::size_t from = 0;
    for (const std::size_t end : batch.ends) {
      const std::string_view name = std::string_view(batch.bytes).substr(from, end - from);
      from = end;
      // A name cut to 255 characters may hide keywords beyond them.
      if (matched == previous->count || name.size() >= kMatchLength) return false;
      const std::string_view theirs = previous->name(matched + 1);
      if (theirs.size() != name.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (upperAscii(name[i]) != theirs[i]) return false;
      }
      ++matched;
    }
    return true;
  }
  // Gives up comparing: the names so far are indexed.
  void indexKept() {
    previous.reset();
    for (const Batch& batch : kept) indexBatch(batch);
    kept.clear();
  }
  void indexBatch(const Batch& batch) {
    std::size_t from = 0;
    for (const std::size_t end : batch.ends) {
      index->add(std::string_view(batch.bytes).substr(from, end - from));
      from = end;
    }
  }

  Batch current;  // the adding thread's
  std::mutex mutex;
  std::condition_variable handed;
  std::deque<Batch> batches;  // guarded by mutex
  bool ended = false;         // guarded
  bool abandoned = false;     // guarded
  // The indexing thread's until joined.
  std::shared_ptr<const Index> previous;  // while the names are its names
  std::uint32_t matched = 0;              // how many are
  std::vector<Batch> kept;                // those names, in case one differs
  std::shared_ptr<Index> index = std::make_shared<Index>();
  std::shared_ptr<const Index> result;
  std::thread thread;  // last: started once the rest exists
};

FileTable::BackgroundSlot::BackgroundSlot() = default;
FileTable::BackgroundSlot::~BackgroundSlot() = default;
FileTable::BackgroundSlot::BackgroundSlot(const BackgroundSlot&) {}
FileTable::BackgroundSlot& FileTable::BackgroundSlot::operator=(const BackgroundSlot&) {
  background.reset();
  return *this;
}

// The files with a known hash, by digest: an open-addressed table of the
// distinct digests (a probe compares the digest's first eight bytes, then the
// whole digest in the first file's entry), each with its files chained in
// index order. Shared by tables with the same names and hashes.
struct FileTable::HashIndex {
  struct Slot {
    std::uint64_t tag = 0;    // the digest's first eight bytes
    std::uint32_t first = 0;  // 0: an empty slot
    std::uint32_t last = 0;
  };
  std::uint32_t count = 0;  // the table's file count when built
  std::size_t mask = 0;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> next;  // the next file with the same digest; 0 ends the chain

  static std::uint64_t tagOf(const platform::Sha1Digest& d) {
    std::uint64_t tag;
    std::memcpy(&tag, d.data(), sizeof tag);
    return tag;
  }
  // The slot of `d`'s chain, or the empty slot where it would go.
  std::size_t find(const platform::Sha1Digest& d, const std::vector<SharedFile>& files) const {
    const std::uint64_t tag = tagOf(d);
    // A digest's bytes are already evenly spread: the tag's high bits will do.
    std::size_t i = static_cast<std::size_t>(tag >> 32) & mask;
    while (slots[i].first != 0 && (slots[i].tag != tag || files[slots[i].first].sha1 != d)) {
      i = (i + 1) & mask;
    }
    return i;
  }
};

// ---------------------------------------------------------------------------
// The table

bool FileTable::add(std::string_view directory, std::string fileName, std::uint64_t size,
                    std::int64_t modified) {
  if (fileCount() >= kMaxFiles) return false;
  const auto low = static_cast<std::uint32_t>(size);
  if (background_.background) background_.background->add(fileName);
  // A walk adds a folder's files one after another: they share its path.
  std::shared_ptr<const std::string> folder = files_.back().directory;
  if (folder == nullptr || *folder != directory) {
    folder = std::make_shared<const std::string>(directory);
  }
  files_.push_back(SharedFile{std::move(folder), std::move(fileName), low});
  walkStats_.push_back(WalkStat{size, modified});
  kilobytes_ += low / 1024;
  return true;
}

void FileTable::indexInBackground(const FileTable* like) {
  if (fileCount() == 0 && !background_.background) {
    background_.background = std::make_unique<Background>(like != nullptr ? like->index_ : nullptr);
  }
}

void FileTable::setSha1(std::uint32_t index, const platform::Sha1Digest& sha1) {
  if (index == 0 || index >= files_.size()) return;
  if (!files_[index].hasSha1) ++withSha1_;
  files_[index].sha1 = sha1;
  files_[index].hasSha1 = true;
}

bool FileTable::walkStat(std::uint32_t index, std::uint64_t* size, std::int64_t* modified) const {
  if (index == 0 || index >= files_.size() || walkStats_[index].modified == kTimeUnknown) {
    return false;
  }
  *size = walkStats_[index].size;
  *modified = walkStats_[index].modified;
  return true;
}

void FileTable::finish(const FileTable* previous) {
  if (previous == this) previous = nullptr;  // its own hash lookup may be out of date
  const std::uint32_t n = fileCount();
  std::shared_ptr<const Index> built;
  if (background_.background) {
    built = background_.background->finish();
    background_.background.reset();
  }
  // An index of the same names is taken over: compared by what was built
  // from the names (everything else follows from that) when this table's own
  // index is at hand, else by the names themselves.
  const bool sameNames = [&] {
    if (previous == nullptr || previous->index_ == nullptr || previous->index_->count != n ||
        previous->fileCount() != n) {
      return false;
    }
    if (previous->index_ == index_ || previous->index_ == built) return true;
    if (built != nullptr) return built->count == n && built->sameNamesAs(*previous->index_);
    for (std::uint32_t k = 1; k <= n; ++k) {
      if (files_[k].fileName != previous->files_[k].fileName) return false;
    }
    return true;
  }();
  if (sameNames) {
    index_ = previous->index_;
  } else if (built != nullptr && built->count == n) {
    index_ = std::move(built);
  } else if (index_ == nullptr || index_->count != n) {
    auto index = std::make_shared<Index>();
    for (std::uint32_t k = 1; k <= n; ++k) index->add(files_[k].fileName);
    index->close();
    index_ = std::move(index);
  }

  if (sameNames && previous->hashIndex_ != nullptr && previous->hashIndex_->count == n) {
    bool sameHashes = withSha1_ == previous->withSha1_;
    for (std::uint32_t k = 1; k <= n && sameHashes; ++k) {
      const SharedFile& mine = files_[k];
      const SharedFile& theirs = previous->files_[k];
      sameHashes = mine.hasSha1 == theirs.hasSha1 && (!mine.hasSha1 || mine.sha1 == theirs.sha1);
    }
    if (sameHashes) {
      hashIndex_ = previous->hashIndex_;
      return;
    }
  }
  auto hashes = std::make_shared<HashIndex>();
  hashes->count = n;
  const std::size_t withHash = withSha1_;
  std::size_t size = 16;
  while (size < 2 * withHash) size *= 2;
  hashes->mask = size - 1;
  hashes->slots.resize(size);
  hashes->next.assign(withHash == 0 ? 0 : static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t k = 1; k <= n && withHash != 0; ++k) {
    if (!files_[k].hasSha1) continue;
    HashIndex::Slot& slot = hashes->slots[hashes->find(files_[k].sha1, files_)];
    if (slot.first == 0) {
      slot.tag = HashIndex::tagOf(files_[k].sha1);
      slot.first = k;
    } else {
      hashes->next[slot.last] = k;
    }
    slot.last = k;
  }
  hashIndex_ = std::move(hashes);
}

const KeywordSlots& FileTable::keywordSlots() const {
  static const KeywordSlots kNone;
  return index_ != nullptr ? index_->keywords : kNone;
}

const SharedFile* FileTable::entry(std::uint32_t index) const {
  if (index == 0 || index >= files_.size()) return nullptr;
  return &files_[index];
}

std::vector<std::uint32_t> FileTable::findBySha1(const platform::Sha1Digest& sha1,
                                                 std::uint32_t limit) const {
  std::vector<std::uint32_t> found;
  const std::uint32_t n = fileCount();
  const HashIndex* hashes = hashIndex_.get();
  if (hashes == nullptr || hashes->count != n) {
    for (std::uint32_t k = 1; k <= n && found.size() < limit; ++k) {
      if (files_[k].hasSha1 && files_[k].sha1 == sha1) found.push_back(k);
    }
    return found;
  }
  for (std::uint32_t k = hashes->slots[hashes->find(sha1, files_)].first;
       k != 0 && found.size() < limit; k = hashes->next[k]) {
    found.push_back(k);
  }
  return found;
}

namespace {

// A posting list read in ascending order; skipTo() gallops forward.
struct PostingCursor {
  const std::uint16_t* at;
  const std::uint16_t* end;

  // Moves to the first posting >= k; false when none is left.
  bool skipTo(std::uint16_t k) {
    if (at == end) return false;
    if (*at >= k) return true;
    // *at < k: widen the step until it passes k, then search the last step.
    const auto left = static_cast<std::size_t>(end - at);
    std::size_t low = 0;
    std::size_t step = 1;
    while (step < left - low && at[low + step] < k) {
      low += step;
      step *= 2;
    }
    const std::size_t high = std::min(low + step + 1, left);
    at = std::lower_bound(at + low + 1, at + high, k);
    return at != end;
  }
};

// How many of the shortest posting lists to intersect before checking words.
constexpr std::size_t kIntersectLists = 4;

// The names of `segment` holding every trigram of `hashes` (possibly more:
// buckets collide) and matching the query, in index order, until `found`
// holds `limit`.
void matchSegment(const Segment& segment, const std::vector<std::uint32_t>& hashes,
                  const WordQuery& query, std::uint32_t limit, std::vector<std::uint32_t>& found) {
  // Shortest list first; a name that matches holds all of them.
  std::array<std::pair<std::uint32_t, std::uint32_t>, 64> small;  // size, bucket
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large;
  const bool fits = hashes.size() <= small.size();
  if (!fits) large.resize(hashes.size());
  auto* lists = fits ? small.data() : large.data();
  std::size_t count = 0;
  for (const std::uint32_t hash : hashes) {
    const std::uint32_t b = segment.bucket(hash);
    const std::uint32_t size = segment.listSize(b);
    if (size == 0) return;
    lists[count++] = {size, b};
  }
  std::sort(lists, lists + count);
  count = static_cast<std::size_t>(std::unique(lists, lists + count) - lists);

  const std::size_t used = std::min(count, kIntersectLists);
  std::array<PostingCursor, kIntersectLists> cursors{};
  const std::uint16_t* postings = segment.postings.data();
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint32_t b = lists[i].second;
    cursors[i] =
        PostingCursor{postings + segment.bucketStart[b], postings + segment.bucketStart[b + 1]};
  }
  PostingCursor& lead = cursors[0];
  for (; lead.at != lead.end && found.size() < limit; ++lead.at) {
    const std::uint16_t i = *lead.at;
    bool candidate = true;
    for (std::size_t c = 1; c < used; ++c) {
      if (!cursors[c].skipTo(i)) return;  // a list has run out: no more names
      if (*cursors[c].at != i) {
        candidate = false;
        break;
      }
    }
    if (candidate && query.matchesUpper(segment.name(i))) found.push_back(segment.first + i);
  }
}

// Only words under three characters: look for the longest one through all
// the segment's names at once, and check the name each occurrence falls in.
void scanSegment(const Segment& segment, const WordQuery& query, std::uint32_t limit,
                 std::vector<std::uint32_t>& found) {
  const std::string_view all(segment.upper);
  const std::string_view word = query.word(0);
  const auto begin = segment.offsets.begin();
  const std::uint32_t n = segment.size();
  std::size_t pos = 0;
  std::uint32_t i = 0;
  while (found.size() < limit && (pos = all.find(word, pos)) != std::string_view::npos) {
    // The name holding pos: the last one starting at or before it.
    i = static_cast<std::uint32_t>(std::upper_bound(begin + i, begin + n, pos) - begin - 1);
    const std::size_t end = segment.offsets[i + 1];
    if (pos + word.size() > end) {
      ++pos;  // runs into the next name: no occurrence inside name i from here
      continue;
    }
    if (query.matchesUpper(segment.name(i))) found.push_back(segment.first + i);
    pos = end;
  }
}

}  // namespace

std::vector<std::uint32_t> FileTable::findMatches(std::string_view text,
                                                  std::uint32_t limit) const {
  std::vector<std::uint32_t> found;
  const WordQuery query(text);
  if (query.empty() || limit == 0) return found;
  const std::uint32_t n = fileCount();
  const Index* index = index_.get();

  if (index == nullptr || index->count != n) {
    // Not indexed (finish() not called, or files added since): the plain walk.
    std::array<char, kMatchLength> buffer;
    for (std::uint32_t k = 1; k <= n && found.size() < limit; ++k) {
      if (query.matchesUpper(upperPrefix(files_[k].fileName, buffer))) found.push_back(k);
    }
    return found;
  }

  // The trigram hashes of every word of three or more characters; a word
  // part of which occurs in no name matches nothing.
  std::vector<std::uint32_t> hashes;
  for (std::size_t w = 0; w < query.size(); ++w) {
    const std::string_view word = query.word(w);
    if (word.size() < 3) {
      if (!index->mayHold(word)) return found;
      continue;
    }
    for (std::size_t i = 0; i + 3 <= word.size(); ++i) {
      const std::uint32_t hash = trigramHash(word.data() + i);
      if (index->trigrams[hash >> 16] == 0) return found;
      hashes.push_back(hash);
    }
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

  for (const Segment& segment : index->segments) {
    if (found.size() >= limit) break;
    if (hashes.empty()) {
      scanSegment(segment, query, limit, found);
    } else {
      matchSegment(segment, hashes, query, limit, found);
    }
  }
  return found;
}

}  // namespace qv::library
