#include "platform/file.h"

#include <errno.h>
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

long readAt(FileHandle file, void* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(file, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void closeFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

}  // namespace qv::platform
