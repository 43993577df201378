#include "http/giv.h"

namespace qv::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::string_view kGiv = "GIV ";
constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kIndexDigits = 10;

}  // namespace

std::string givLine(std::uint32_t index, const platform::Guid& servent, std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line(kGiv);
  line += std::to_string(index);
  line += ':';
  for (const std::uint8_t b : servent) {
    line += kDigits[b >> 4];
    line += kDigits[b & 0xF];
  }
  line += '/';
  for (const char c : name) line += static_cast<unsigned char>(c) < 0x20 ? '_' : c;
  line += "\n\n";
  return line;
}

bool givComplete(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view rest = text.substr(end + 1);
  if (rest.starts_with('\r')) rest.remove_prefix(1);
  return rest.starts_with('\n');
}

std::optional<Giv> parseGiv(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos || end > kGivLimit) return std::nullopt;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kGiv)) return std::nullopt;
  line.remove_prefix(kGiv.size());

  Giv giv;
  std::size_t digits = 0;
  std::uint64_t index = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    if (digits == kIndexDigits) return std::nullopt;
    index = index * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    ++digits;
  }
  if (digits == 0 || index > UINT32_MAX) return std::nullopt;
  giv.fileIndex = static_cast<std::uint32_t>(index);
  line.remove_prefix(digits);
  if (!line.starts_with(':') || line.size() < 1 + kIdDigits + 1) return std::nullopt;
  line.remove_prefix(1);
  for (std::size_t i = 0; i < giv.servent.size(); ++i) {
    const int high = hexValue(line[2 * i]);
    const int low = hexValue(line[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    giv.servent[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  line.remove_prefix(kIdDigits);
  if (!line.starts_with('/')) return std::nullopt;
  giv.name.assign(line.substr(1));
  return giv;
}

}  // namespace qv::http
