#include "platform/profile_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace qv::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "[name]" (blanks allowed around the brackets and the name): the name.
bool sectionName(std::string_view line, std::string_view& name) {
  line = trim(line);
  if (line.empty() || line.front() != '[') return false;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = trim(line.substr(1, close - 1));
  return true;
}

// "key=value": the trimmed key, and where the value starts. Lines that open a
// section or hold no "=" are not key lines.
bool keyLine(std::string_view line, std::string_view& key, std::size_t& valueStart) {
  std::string_view unused;
  if (sectionName(line, unused)) return false;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = trim(line.substr(0, equals));
  valueStart = equals + 1;
  return !key.empty();
}

bool hasLineBreakOrZero(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ProfileFile::ProfileFile(std::string path, std::size_t readLimit) : path_(std::move(path)) {
  std::string text;
  bool complete = false;
  if (readFile(path_, readLimit, text, &complete)) {
    parse(text);
    readWhole_ = complete;
  } else {
    // Only a file that is not there may be written afresh.
    struct stat info {};
    readWhole_ = ::lstat(path_.c_str(), &info) != 0 && errno == ENOENT;
  }
}

void ProfileFile::parse(std::string_view text) {
  lines_.clear();
  // A file without a single LF whose lines end in CR alone (as some old
  // editors write them) is read by those lines, not as one long line.
  const bool crOnly =
      text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos;
  const char lineEnd = crOnly ? '\r' : '\n';
  while (!text.empty()) {
    const std::size_t end = text.find(lineEnd);
    std::string_view line = text.substr(0, end);
    // CR LF ends a line; further CRs before it are dropped too, so that a
    // saved file reads back the same.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string ProfileFile::serialize() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

std::optional<std::string> ProfileFile::get(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (const std::string& line : lines_) {
    std::string_view name;
    if (sectionName(line, name)) {
      if (inSection) return std::nullopt;  // only the first matching section counts
      inSection = sameName(name, section);
      continue;
    }
    std::string_view lineKey;
    std::size_t valueStart = 0;
    if (inSection && keyLine(line, lineKey, valueStart) && sameName(lineKey, key)) {
      return std::string(trim(std::string_view(line).substr(valueStart)));
    }
  }
  return std::nullopt;
}

std::int32_t ProfileFile::getInt(std::string_view section, std::string_view key,
                                 std::int32_t fallback) const {
  const std::optional<std::string> value = get(section, key);
  if (!value || value->empty()) return fallback;
  return static_cast<std::int32_t>(leadingNumber(*value, true));
}

void ProfileFile::set(std::string_view section, std::string_view key, std::string_view value) {
  // Names that could not be read back as written are refused.
  if (section.empty() || trim(section) != section || section.find(']') != std::string_view::npos ||
      hasLineBreakOrZero(section)) {
    return;
  }
  if (key.empty() || trim(key) != key || key.front() == '[' ||
      key.find('=') != std::string_view::npos || hasLineBreakOrZero(key)) {
    return;
  }
  // A line break in a value would inject lines; the value ends before it, as
  // it does at a zero byte.
  value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));

  std::size_t sectionLine = lines_.size();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (sectionName(lines_[i], name) && sameName(name, section)) {
      sectionLine = i;
      break;
    }
  }
  if (sectionLine == lines_.size()) {
    if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back('[' + std::string(section) + ']');
    lines_.push_back(std::string(key) + '=' + std::string(value));
    return;
  }

  std::size_t insertAt = sectionLine + 1;  // after the last non-blank line of the section
  for (std::size_t i = sectionLine + 1; i < lines_.size(); ++i) {
    std::string_view name;
    if (sectionName(lines_[i], name)) break;
    std::string_view lineKey;
    std::size_t valueStart = 0;
    if (keyLine(lines_[i], lineKey, valueStart) && sameName(lineKey, key)) {
      lines_[i] = lines_[i].substr(0, valueStart) + std::string(value);
      return;
    }
    if (!trim(lines_[i]).empty()) insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                std::string(key) + '=' + std::string(value));
}

bool ProfileFile::save() const {
  if (path_.empty()) return false;
  if (!readWhole_) {
    std::fprintf(stderr, "%s: not saved: the file was not read whole, so it is kept as it is\n",
                 path_.c_str());
    return false;
  }
  return writeFileAtomically(path_, serialize());
}

namespace {

// The regular file at `path` opened for reading, its status in `info`; -1
// when it cannot be opened or is not a regular file. Opened non-blocking so
// that a FIFO in the file's place cannot hang us.
int openRegular(const std::string& path, struct stat* info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool readFile(const std::string& path, std::size_t limit, std::string& data, bool* complete) {
  data.clear();
  if (complete != nullptr) *complete = false;
  struct stat info {};
  const int fd = openRegular(path, &info);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - data.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) {
      if (complete != nullptr) *complete = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (ok && data.size() >= limit && complete != nullptr) {
    char probe;
    ssize_t got;
    do {
      got = ::read(fd, &probe, 1);
    } while (got < 0 && errno == EINTR);
    *complete = got == 0;
  }
  ::close(fd);
  if (!ok) data.clear();
  return ok;
}

bool readFileTail(const std::string& path, std::size_t limit, std::string& data) {
  data.clear();
  struct stat info {};
  const int fd = openRegular(path, &info);
  if (fd < 0) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t from = size > limit ? size - limit : 0;
  bool ok = from == 0 || ::lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0;
  char buffer[65536];
  while (ok && data.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!ok) {
    data.clear();
    return false;
  }
  if (from > 0) data.erase(0, std::min(data.size(), data.find('\n') + 1));  // a cut line
  return true;
}

bool writeFileAtomically(const std::string& path, std::string_view data, bool durable) {
  if (path.empty()) return false;
  // Keep the permissions of the file being replaced; a new file gets the
  // usual 0666 less the umask.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // The temporary file is locked while it is written: another writer waits,
  // and one that was killed left the lock with its process. A writer that
  // got the lock after an earlier one had renamed the file it locked must
  // open the name afresh.
  const std::string temp = path + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A link at the name is never written through: it goes, and the name
      // is taken afresh.
      if (errno == ELOOP && ::unlink(temp.c_str()) == 0) continue;
      return false;
    }
    struct stat locked {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      ::close(fd);
      return false;
    }
    if (::lstat(temp.c_str(), &named) != 0 || named.st_dev != locked.st_dev ||
        named.st_ino != locked.st_ino) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }

  bool ok = writeAll(fd, data);
  if (ok && replacing) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  if (ok && durable) ok = ::fsync(fd) == 0;
  // Renamed while still locked, so no other writer can take the name over
  // half-written.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  if (::close(fd) != 0) ok = false;
  if (!ok) return false;
  if (!durable) return true;
  // Make the rename itself durable; the file is already complete either way.
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::uint32_t leadingNumber(std::string_view text, bool allowSign) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (allowSign && i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint32_t number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10u + static_cast<std::uint32_t>(text[i] - '0');  // wraps mod 2^32
  }
  return negative ? 0u - number : number;
}

}  // namespace qv::platform
