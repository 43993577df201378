#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

namespace {

// Opens `path` and keeps it only when it is a regular file; its length goes
// to `size` when given. Non-blocking, so that a FIFO put in a file's place
// cannot stall the open.
FileHandle openRegular(const std::string& path, int flags, std::uint64_t* size = nullptr) {
  if (path.empty() || path.find('\0') != std::string::npos) return kNoFile;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

FileHandle openForReading(const std::string& path, std::uint64_t* size) {
  return openRegular(path, O_RDONLY, size);
}

void closeFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

std::uint64_t regularFileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

std::optional<FileId> regularId(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileId> fileIdOf(FileHandle file) {
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) return std::nullopt;
  return regularId(st);
}

std::optional<FileId> regularFileId(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return regularId(st);
}

FileHandle openForAppending(const std::string& path) {
  return openRegular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
}

bool writeAll(FileHandle file, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(file, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

FileHandle openForWriting(const std::string& path) {
  return openRegular(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
}

std::size_t writeAt(FileHandle file, const void* bytes, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(bytes);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n =
        ::pwrite(file, p + written, size - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

bool makeFolders(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
  ::mkdir(path.c_str(), 0755);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qv::platform
