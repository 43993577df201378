// Which files are shared: the extension list, read once, asked per name.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv::library {

// For each non-empty item of `extensions` (split at ";", ASCII lower-cased),
// its FIRST occurrence in the lower-cased name must begin exactly three
// characters before the end of the name. So only items of at most three
// characters can ever match, and a name shorter than three never does.
class ExtensionRule {
 public:
  explicit ExtensionRule(std::string_view extensions);
  bool matches(std::string_view fileName);

 private:
  // The items that can match, lower-cased, by their first character: only
  // those that begin with the name's third-last character are compared.
  std::array<std::vector<std::string>, 256> items_;
  bool any_ = false;
  std::string lowered_;  // the name being matched, lower-cased
};

}  // namespace qv::library
