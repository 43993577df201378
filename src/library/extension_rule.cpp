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
      items_[static_cast<unsigned char>(item[0])].push_back(std::move(item));
      any_ = true;
    }
    start = end + 1;
  }
}

bool ExtensionRule::matches(std::string_view fileName) {
  if (!any_ || fileName.size() < 3) return false;
  const std::size_t tail = fileName.size() - 3;
  bool lowered = false;
  for (const std::string& item : items_[static_cast<unsigned char>(lowerAscii(fileName[tail]))]) {
    // Only an item that stands at the tail can first occur there: the
    // whole name is searched for an earlier occurrence only then.
    bool atTail = true;
    for (std::size_t i = 0; i < item.size() && atTail; ++i) {
      atTail = lowerAscii(fileName[tail + i]) == item[i];
    }
    if (!atTail) continue;
    if (!lowered) {
      lowered_.assign(fileName);
      for (char& c : lowered_) c = lowerAscii(c);
      lowered = true;
    }
    if (lowered_.find(item) == tail) return true;
  }
  return false;
}

}  // namespace qv::library
