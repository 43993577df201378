// Read-only access to regular files by handle, for serving them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Opens a regular file for reading; kNoFile when it cannot be opened or is
// anything else (a FIFO or device never blocks or hangs the caller). `size`
// receives its length at this moment.
FileHandle openForReading(const std::string& path, std::uint64_t* size);
void closeFile(FileHandle file);

}  // namespace qv::platform
