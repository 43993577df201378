// Files by handle: reading shared files to serve them, writing the files
// that downloads fill, and the folders they go into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::platform {

using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Opens a regular file for reading; kNoFile when it cannot be opened or is
// anything else (a FIFO or device never blocks or hangs the caller). `size`
// receives its length at this moment.
FileHandle openForReading(const std::string& path, std::uint64_t* size);
void closeFile(FileHandle file);

// The length of the regular file at `path`; 0 when there is none.
std::uint64_t regularFileSize(const std::string& path);
// Which file a name or handle stands for: equal ids are the same file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The id of the regular file open as `file`; nothing when it is none.
std::optional<FileId> fileIdOf(FileHandle file);
// The id of the regular file at `path` (a link is not followed); nothing
// when there is none.
std::optional<FileId> regularFileId(const std::string& path);

// Opens (creating it, mode 0644 before the umask) a regular file for
// appending; kNoFile when it cannot be, or when `path` names a link or
// anything but a regular file.
FileHandle openForAppending(const std::string& path);
// Opens (creating it, mode 0644 before the umask) a regular file for
// writing at any offset, keeping what it holds; kNoFile as above.
FileHandle openForWriting(const std::string& path);
// Writes all `size` bytes; false on any failure (disk full, I/O error).
bool writeAll(FileHandle file, const void* bytes, std::size_t size);
// Writes `size` bytes at `offset` (the file grows as needed, a hole before
// them reading as zeros); how many of the first bytes were written: `size`,
// or fewer on a failure (disk full, a size limit, an I/O error).
std::size_t writeAt(FileHandle file, const void* bytes, std::size_t size, std::uint64_t offset);
// Creates the folder and any missing parents (mode 0755 before the umask);
// true when it exists as a folder afterwards.
bool makeFolders(const std::string& path);

}  // namespace qv::platform
