#include "library/extension_rule.h"

#include "library/word_query.h"

namespace qv::library {

ExtensionRule::ExtensionRule(std::string_view extensions) {
  std::size_t start = 0;
  while (start <= extensions.size()) {
    std::size_t end = extensions.find(';', start);
    if (end == std::string_view::npos) end = extensions.size();
    // An item longer than three characters can never begin three characters
    // before the end of a name.
    if (end > start && end - start <= 3) {
      std::string item(extensions.substr(start, end - start));
      for (char& c : item) c = lowerAscii(c);
      items_.push_back(std::move(item));
    }
    start = end + 1;
  }
}

bool ExtensionRule::matches(std::string_view fileName) {
  if (items_.empty() || fileName.size() < 3) return false;
  lowered_.assign(fileName);
  for (char& c : lowered_) c = lowerAscii(c);
  for (const std::string& item : items_) {
    if (lowered_.find(item) == lowered_.size() - 3) return true;
  }
  return false;
}

}  // namespace qv::library
