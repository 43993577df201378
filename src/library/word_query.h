// The search-text side of the word rule, parsed once per query: the words,
// upper-cased, as views into the query's own buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::library {

class WordQuery {
 public:
  explicit WordQuery(std::string_view text);
  WordQuery(const WordQuery&) = delete;
  WordQuery& operator=(const WordQuery&) = delete;

  bool empty() const { return words_.empty(); }
  std::size_t size() const { return words_.size(); }
  std::string_view word(std::size_t i) const {
    return std::string_view(buffer_).substr(words_[i].first, words_[i].second);
  }
  // True when every word occurs in `upperName` (already upper-cased and cut
  // to its first 255 characters). False for a query without words.
  bool matchesUpper(std::string_view upperName) const;

 private:
  std::string buffer_;
  std::vector<std::pair<std::size_t, std::size_t>> words_;  // offset, length
};

inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace qv::library
