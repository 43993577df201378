// Which files are shared: the extension list, read once, asked per name.
#pragma once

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
  std::vector<std::string> items_;  // the items that can match, lower-cased
  std::string lowered_;             // the name being matched, lower-cased
};

}  // namespace qv::library
