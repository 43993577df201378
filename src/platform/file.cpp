#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {

FileHandle openForReading(const std::string& path, std::uint64_t* size) {
  if (path.empty() || path.find('\0') != std::string::npos) return kNoFile;
  // Non-blocking, so that a FIFO put in a file's place cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

void closeFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

}  // namespace qv::platform
