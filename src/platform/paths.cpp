#include "platform/paths.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::platform {

std::string programPath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    if (buffer.size() >= 65536) return {};  // no sane path is this long
    buffer.resize(buffer.size() * 2);
  }
}

std::string settingsPathFor(const std::string& programPath) {
  const std::size_t slash = programPath.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = programPath.rfind('.');
  // A dot before the file name belongs to a directory; a dot that opens the
  // file name marks a hidden file, not an extension.
  if (dot != std::string::npos && dot > nameStart) {
    return programPath.substr(0, dot + 1) + "ini";
  }
  return programPath + ".ini";
}

std::string defaultDownloadFolder() {
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && *xdg != '\0') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/Downloads";
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir) + "/Downloads";
  }
  return ".";  // no home at all: the working directory
}

}  // namespace qv::platform
