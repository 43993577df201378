// The keywords a shared file is reached by through query routing, their
// hash, and the 2^16 slots of a library's keywords: the scanner thread builds
// the slots with each table it publishes, so that the leaf's route table is
// ready when the table is (see gnutella/qrp.h for how the table travels).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::library {

// The route table a leaf sends holds 2^16 slots.
inline constexpr int kKeywordTableBits = 16;

namespace keyword_detail {

inline constexpr std::size_t kMinKeyword = 3;
inline constexpr std::size_t kMinStem = 4;
inline constexpr std::size_t kMaxTrim = 3;
inline constexpr std::uint32_t kMultiplier = 0x4F1BBCDCu;

constexpr bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr std::uint8_t lowerByte(char c) {
  return static_cast<std::uint8_t>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}
// Each byte lower-cased when it is a word character, 0 when it is not.
inline constexpr std::array<std::uint8_t, 256> kWordByte = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (isWordChar(static_cast<char>(c))) table[c] = lowerByte(static_cast<char>(c));
  }
  return table;
}();

}  // namespace keyword_detail

// The query routing hash of `word` into `bits` bits (1 to 32): its bytes,
// ASCII letters lower-cased, are packed little-endian into 32-bit words by
// position (byte i into bits 8*(i%4)) and XORed together; the result times
// 0x4F1BBCDC, modulo 2^32, keeps its top `bits` bits.
inline std::uint32_t keywordHash(std::string_view word, int bits) {
  std::uint32_t packed = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    packed ^= std::uint32_t{keyword_detail::lowerByte(word[i])} << (8 * (i % 4));
  }
  const std::uint32_t product = packed * keyword_detail::kMultiplier;
  return bits >= 32 ? product : product >> (32 - bits);
}

// Calls `visit(word)` for every word of `text` of 3 characters or more, in
// order (a word that occurs twice is visited twice). Words are the runs of
// ASCII letters and digits (every other byte, bytes above 0x7F included,
// separates them), lower-cased. Words under 3 characters are left out: the
// hash of so short a word fills the table with slots nearly every query hits.
template <typename Visit>
void forEachWord(std::string_view text, Visit&& visit) {
  using namespace keyword_detail;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isWordChar(text[i])) {
      ++i;
      continue;
    }
    std::string word;
    for (; i < text.size() && isWordChar(text[i]); ++i) {
      word.push_back(static_cast<char>(lowerByte(text[i])));
    }
    if (word.size() >= kMinKeyword) visit(std::move(word));
  }
}

// The keywords a file name is reached by, each once, in first-seen order:
// its words (see forEachWord), and for a word of 5 characters or more the
// word without its last 1, 2 and 3 characters as long as 4 remain, so
// "songs" is reached by "song" and "downloading" by "download"; shorter
// stems would make common 3-letter words match far too much.
inline std::vector<std::string> fileNameKeywords(std::string_view fileName) {
  using namespace keyword_detail;
  std::vector<std::string> keywords;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string word) {
    if (seen.insert(word).second) keywords.push_back(std::move(word));
  };
  forEachWord(fileName, [&](const std::string& word) {
    add(word);
    for (std::size_t trim = 1; trim <= kMaxTrim && word.size() - trim >= kMinStem; ++trim) {
      add(word.substr(0, word.size() - trim));
    }
  });
  return keywords;
}

// Calls `visit(product)` with the 32-bit hash (keywordHash with 32 bits) of
// every keyword of the name, without building the words: a keyword that
// occurs twice is visited twice. The same keywords as fileNameKeywords.
template <typename Visit>
void forEachKeywordHash(std::string_view fileName, Visit&& visit) {
  using namespace keyword_detail;
  const auto byteAt = [&](std::size_t i) {
    return kWordByte[static_cast<std::uint8_t>(fileName[i])];
  };
  std::size_t i = 0;
  while (i < fileName.size()) {
    if (byteAt(i) == 0) {
      ++i;
      continue;
    }
    std::uint32_t packed = 0;
    std::size_t length = 0;
    for (std::uint8_t b; i < fileName.size() && (b = byteAt(i)) != 0; ++i, ++length) {
      packed ^= std::uint32_t{b} << (8 * (length % 4));
    }
    if (length < kMinKeyword) continue;
    visit(packed * kMultiplier);
    // A stem is a prefix: the packed word without its last bytes.
    for (std::size_t trim = 1; trim <= kMaxTrim && length - trim >= kMinStem; ++trim) {
      const std::size_t at = length - trim;  // the byte leaving, counted in the word
      packed ^= std::uint32_t{byteAt(i - trim)} << (8 * (at % 4));
      visit(packed * kMultiplier);
    }
  }
}

// A set of slots of a 2^16-slot table.
class KeywordSlots {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << kKeywordTableBits;

  bool has(std::size_t slot) const { return (words_[slot / 64] >> (slot % 64)) & 1; }
  void set(std::size_t slot) { words_[slot / 64] |= std::uint64_t{1} << (slot % 64); }
  // The slots of every keyword of the name.
  void addFileName(std::string_view fileName) {
    forEachKeywordHash(fileName,
                       [this](std::uint32_t product) { set(product >> (32 - kKeywordTableBits)); });
  }
  std::size_t count() const {
    std::size_t n = 0;
    for (const std::uint64_t w : words_) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }
  bool operator==(const KeywordSlots&) const = default;

 private:
  std::array<std::uint64_t, kSize / 64> words_{};
};

}  // namespace qv::library
