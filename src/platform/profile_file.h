// One INI-style profile file: "[section]" lines open sections, "key=value"
// lines hold values. Sections and keys match without regard to case. Writing
// a key replaces its value in place, or appends the line to its section
// (creating the section at the end when it is missing); every other line is
// kept as it was. The file is written whole and atomically: a temporary file
// in the same folder, then a rename, so a crash never leaves it cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Far above any real settings file; a file is read only up to this size.
inline constexpr std::size_t kProfileReadLimit = 64u << 20;

class ProfileFile {
 public:
  ProfileFile() = default;
  // Reads the file; a missing or unreadable file gives an empty profile.
  // A file larger than `readLimit`, or one that exists but could not be
  // read, is never overwritten by save(): what was not read would be lost.
  explicit ProfileFile(std::string path, std::size_t readLimit = kProfileReadLimit);

  // Replaces the contents with the given text (lines end with LF or CR LF).
  void parse(std::string_view text);
  std::string serialize() const;  // lines joined with LF, a final LF

  const std::string& path() const { return path_; }

  // The value of the first matching key in the first matching section, with
  // blanks around it removed; nothing when the key is missing.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // The decimal number at the start of the value (an optional minus sign
  // included), taken modulo 2^32; the default when the key is missing or its
  // value is empty; 0 when the value does not start with a number.
  std::int32_t getInt(std::string_view section, std::string_view key, std::int32_t fallback) const;

  // A value ends before its first line break or zero byte (it could otherwise
  // inject lines). A section or key that could not be read back as written
  // (empty, blanks around it, a line break or zero byte, "]" in a section,
  // "=" in a key or "[" opening it) is refused: nothing changes.
  void set(std::string_view section, std::string_view key, std::string_view value);

  // Writes the file atomically; false when it could not be written, or when
  // it was not read whole (then it is kept as it is and standard error says so).
  bool save() const;
  // The file was missing, or read to its end.
  bool readWhole() const { return readWhole_; }

 private:
  std::string path_;
  std::vector<std::string> lines_;
  bool readWhole_ = true;
};

// Reads at most `limit` bytes of the regular file at `path` into `data`; false
// (and `data` empty) when it cannot be opened or read or is not a regular file.
// `complete`, when given, tells whether the whole file fitted.
bool readFile(const std::string& path, std::size_t limit, std::string& data,
              bool* complete = nullptr);

// As readFile, except that of a file longer than `limit` the last `limit`
// bytes are read, from the first line break in them on: the file's last
// whole lines. False (and `data` empty) as for readFile.
bool readFileTail(const std::string& path, std::size_t limit, std::string& data);

// Writes `data` to `path` through the temporary file `path` + ".tmp" and a
// rename; false on any error (the old file is then untouched). One fixed
// temporary name per file, locked while it is written, so a save cut short
// leaves at most that one file, which the next save takes over. `durable`:
// the file and the rename are synced to the disk before it returns (a
// power cut keeps the new file or the old one); else a killed program
// still leaves one of them whole, but the disk may lag the call.
bool writeFileAtomically(const std::string& path, std::string_view data, bool durable = true);

// The leading decimal number of `text` (optional blanks, an optional sign when
// `allowSign`, then digits), taken modulo 2^32; 0 when there is none.
std::uint32_t leadingNumber(std::string_view text, bool allowSign);

}  // namespace qv::platform
