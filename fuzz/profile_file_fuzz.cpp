// Profile file parsing, reading and writing on arbitrary text: a parsed file
// serializes to a fixed point, reads agree with the integer rule, and a write
// changes only the value written (or nothing, for a refused name).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool hasBreakOrZero(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The names a write accepts: those that read back as written.
bool validSection(std::string_view name) {
  return !name.empty() && trimmed(name) == name && name.find(']') == std::string_view::npos &&
         !hasBreakOrZero(name);
}

bool validKey(std::string_view name) {
  return !name.empty() && trimmed(name) == name && name.front() != '[' &&
         name.find('=') == std::string_view::npos && !hasBreakOrZero(name);
}

std::size_t lineCount(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

void checkRead(const qv::platform::ProfileFile& file, std::string_view section,
               std::string_view key) {
  const std::optional<std::string> value = file.get(section, key);
  const std::int32_t number = file.getInt(section, key, 12345);
  if (!value || value->empty()) {
    check(number == 12345);
    return;
  }
  check(number == static_cast<std::int32_t>(qv::platform::leadingNumber(*value, true)));
  check(value->find('\n') == std::string::npos);
  check(trimmed(*value) == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string section = input.ConsumeRandomLengthString(16);
  const std::string key = input.ConsumeRandomLengthString(16);
  const std::string value = input.ConsumeRandomLengthString(64);
  const std::string otherSection = input.ConsumeRandomLengthString(16);
  const std::string otherKey = input.ConsumeRandomLengthString(16);
  const std::string text = input.ConsumeRemainingBytesAsString();

  qv::platform::ProfileFile file;
  file.parse(text);
  const std::string once = file.serialize();
  qv::platform::ProfileFile reread;
  reread.parse(once);
  check(reread.serialize() == once);
  check(reread.get(section, key) == file.get(section, key));
  checkRead(file, section, key);
  checkRead(file, otherSection, otherKey);

  const std::optional<std::string> otherBefore = file.get(otherSection, otherKey);
  file.set(section, key, value);
  const std::string after = file.serialize();
  const std::optional<std::string> written = file.get(section, key);
  if (validSection(section) && validKey(key)) {
    const std::string_view cutValue =
        std::string_view(value).substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
    check(written.has_value() && *written == trimmed(cutValue));
    check(lineCount(after) <= lineCount(once) + 3);
  } else {
    check(after == once);
  }
  if (!(sameName(otherSection, section) && sameName(otherKey, key))) {
    check(file.get(otherSection, otherKey) == otherBefore);
  }
  checkRead(file, section, key);

  // What was written survives a save and a load.
  reread.parse(after);
  check(reread.serialize() == after);
  check(reread.get(section, key) == written);
  return 0;
}
