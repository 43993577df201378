#include "library/file_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>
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
// The table

namespace {

struct DigestHash {
  std::size_t operator()(const platform::Sha1Digest& d) const {
    // A digest's bytes are already evenly spread: its first eight will do.
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

// The search index: every name's first 255 characters upper-cased, back to
// back, and a hashed trigram index over them. Bucket b's postings are
// postings[bucketStart[b] .. bucketStart[b + 1]), the names (once each, in
// index order) that hold a trigram hashing to b. Hash collisions only add
// candidates; every candidate is checked against the words themselves.
struct FileTable::Index {
  std::uint32_t count = 0;  // names indexed: 1 .. count
  std::string upper;
  std::vector<std::uint32_t> offsets;  // name k is upper[offsets[k] .. offsets[k + 1])
  int bucketBits = 0;
  std::vector<std::uint32_t> bucketStart;
  std::vector<std::uint32_t> postings;
  // The files with a known hash, in index order per digest.
  std::unordered_map<platform::Sha1Digest, std::vector<std::uint32_t>, DigestHash> bySha1;

  std::string_view name(std::uint32_t k) const {
    return std::string_view(upper).substr(offsets[k], offsets[k + 1] - offsets[k]);
  }
  std::uint32_t bucket(const char* p) const {
    const std::uint32_t x = static_cast<std::uint8_t>(p[0]) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 8) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[2])) << 16);
    return (x * 0x9E3779B1u) >> (32 - bucketBits);
  }
};

namespace {

constexpr int kMinBucketBits = 10;
constexpr int kMaxBucketBits = 20;

}  // namespace

bool FileTable::add(std::string directory, std::string fileName, std::uint64_t size) {
  if (fileCount() >= kMaxFiles) return false;
  const auto low = static_cast<std::uint32_t>(size);
  files_.push_back(SharedFile{std::move(directory), std::move(fileName), low});
  kilobytes_ += low / 1024;
  return true;
}

void FileTable::setSha1(std::uint32_t index, const platform::Sha1Digest& sha1) {
  if (index == 0 || index >= files_.size()) return;
  files_[index].sha1 = sha1;
  files_[index].hasSha1 = true;
}

void FileTable::finish() {
  auto index = std::make_shared<Index>();
  const std::uint32_t n = fileCount();
  index->count = n;
  for (std::uint32_t k = 1; k <= n; ++k) {
    if (files_[k].hasSha1) index->bySha1[files_[k].sha1].push_back(k);
  }
  index->offsets.resize(static_cast<std::size_t>(n) + 2);
  std::size_t total = 0;
  std::size_t trigrams = 0;
  for (std::uint32_t k = 1; k <= n; ++k) {
    const std::size_t len = std::min(files_[k].fileName.size(), kMatchLength);
    total += len;
    if (len >= 3) trigrams += len - 2;
  }
  index->upper.resize(total);
  std::size_t at = 0;
  for (std::uint32_t k = 1; k <= n; ++k) {
    index->offsets[k] = static_cast<std::uint32_t>(at);
    const std::string& name = files_[k].fileName;
    const std::size_t len = std::min(name.size(), kMatchLength);
    for (std::size_t i = 0; i < len; ++i) index->upper[at + i] = upperAscii(name[i]);
    at += len;
  }
  index->offsets[n + 1] = static_cast<std::uint32_t>(at);

  // About one bucket per trigram, within bounds.
  int bits = kMinBucketBits;
  while (bits < kMaxBucketBits && (std::size_t{1} << bits) < trigrams) ++bits;
  index->bucketBits = bits;
  const std::size_t buckets = std::size_t{1} << bits;

  // Counting pass, then fill pass, each visiting every distinct bucket of
  // every name once; lastName keeps a name from being posted twice in one
  // bucket (name 0 never exists, so 0 means none).
  std::vector<std::uint32_t> lastName(buckets, 0);
  const auto forEachBucket = [&](auto&& visit) {
    std::fill(lastName.begin(), lastName.end(), 0);
    for (std::uint32_t k = 1; k <= n; ++k) {
      const std::string_view name = index->name(k);
      for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
        const std::uint32_t b = index->bucket(name.data() + i);
        if (lastName[b] != k) {
          lastName[b] = k;
          visit(b, k);
        }
      }
    }
  };
  std::vector<std::uint32_t>& start = index->bucketStart;
  start.assign(buckets + 1, 0);
  forEachBucket([&](std::uint32_t b, std::uint32_t) { ++start[b + 1]; });
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  index->postings.resize(start[buckets]);
  std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
  forEachBucket([&](std::uint32_t b, std::uint32_t k) { index->postings[cursor[b]++] = k; });
  index_ = std::move(index);
}

const SharedFile* FileTable::entry(std::uint32_t index) const {
  if (index == 0 || index >= files_.size()) return nullptr;
  return &files_[index];
}

std::vector<std::uint32_t> FileTable::findBySha1(const platform::Sha1Digest& sha1,
                                                 std::uint32_t limit) const {
  std::vector<std::uint32_t> found;
  const std::uint32_t n = fileCount();
  if (index_ == nullptr || index_->count != n) {
    for (std::uint32_t k = 1; k <= n && found.size() < limit; ++k) {
      if (files_[k].hasSha1 && files_[k].sha1 == sha1) found.push_back(k);
    }
    return found;
  }
  const auto it = index_->bySha1.find(sha1);
  if (it == index_->bySha1.end()) return found;
  const std::size_t take = std::min<std::size_t>(it->second.size(), limit);
  found.assign(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(take));
  return found;
}

namespace {

// A posting list read in ascending order; skipTo() gallops forward.
struct PostingCursor {
  const std::uint32_t* at;
  const std::uint32_t* end;

  // Moves to the first posting >= k; false when none is left.
  bool skipTo(std::uint32_t k) {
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

  // The buckets of every trigram of every word of three or more characters,
  // shortest list first. A name that matches holds all of them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lists;  // size, bucket
  for (std::size_t w = 0; w < query.size(); ++w) {
    const std::string_view word = query.word(w);
    for (std::size_t i = 0; i + 3 <= word.size(); ++i) {
      const std::uint32_t b = index->bucket(word.data() + i);
      lists.emplace_back(index->bucketStart[b + 1] - index->bucketStart[b], b);
    }
  }
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());

  if (lists.empty()) {
    // Only words under three characters: look for the longest one through
    // all names at once, and check the name each occurrence falls in.
    const std::string_view all(index->upper);
    const std::string_view word = query.word(0);
    const auto begin = index->offsets.begin();
    std::size_t pos = 0;
    std::uint32_t k = 1;
    while (found.size() < limit && (pos = all.find(word, pos)) != std::string_view::npos) {
      // The name holding pos: the last one starting at or before it.
      k = static_cast<std::uint32_t>(std::upper_bound(begin + k, begin + n + 1, pos) - begin - 1);
      const std::size_t end = index->offsets[k + 1];
      if (pos + word.size() > end) {
        ++pos;  // runs into the next name: no occurrence inside name k from here
        continue;
      }
      if (query.matchesUpper(index->name(k))) found.push_back(k);
      pos = end;
    }
    return found;
  }

  const std::size_t used = std::min(lists.size(), kIntersectLists);
  std::array<PostingCursor, kIntersectLists> cursors{};
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint32_t b = lists[i].second;
    cursors[i] = PostingCursor{index->postings.data() + index->bucketStart[b],
                               index->postings.data() + index->bucketStart[b + 1]};
  }
  PostingCursor& lead = cursors[0];
  for (; lead.at != lead.end && found.size() < limit; ++lead.at) {
    const std::uint32_t k = *lead.at;
    bool candidate = true;
    for (std::size_t i = 1; i < used; ++i) {
      if (!cursors[i].skipTo(k)) return found;  // a list has run out: no more names
      if (*cursors[i].at != k) {
        candidate = false;
        break;
      }
    }
    if (candidate && query.matchesUpper(index->name(k))) found.push_back(k);
  }
  return found;
}

}  // namespace qv::library
