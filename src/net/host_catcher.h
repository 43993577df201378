// The host catcher: the hosts this servent may dial, oldest on top. Keep-up
// takes from the top, pongs and caches and greetings add at the bottom, and
// the list is kept across runs in a plain text file, one entry per line
// (CR LF written; CR LF or LF read). The gnutellaNet page mirrors it into its
// list box, edit by edit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::net {

inline constexpr const char* kHostCatcherFileName = "gnutella.net";

// The most entries the list holds. Any linked peer can answer our ping with
// as many distinct hosts as it likes, so the list would otherwise grow
// without bound, and with it the file read at every start.
inline constexpr int kHostCatcherCap = 10000;

// Longest entry read as one piece; a longer line is cut into several entries.
inline constexpr std::size_t kHostCatcherPiece = 29;

// A host list is a few kilobytes; reading stops at the last line break before
// this many bytes, so no file can grow the list without bound.
inline constexpr std::size_t kHostCatcherReadLimit = 4u << 20;

// Cuts `text` into entries: pieces of at most 29 characters where a line break
// (CR LF or a lone LF) counts as one character and ends its piece, and is
// then removed. A zero byte ends the entry's text (the rest of its piece is
// dropped). Text ending right after a line break gives no extra entry.
std::vector<std::string> parseHostCatcher(std::string_view text);

// Each entry (up to a zero byte) followed by CR LF.
std::string formatHostCatcher(const std::vector<std::string>& entries);

// One change of the list, as a list box would apply it.
struct HostEdit {
  enum class Kind { Added, Removed, Cleared };
  Kind kind;
  int index;  // Added: the new bottom entry's index; Removed: the index it had
};

class HostCatcher {
 public:
  // Told of every change, after it is made.
  class Observer {
   public:
    virtual void hostsChanged(const HostEdit& edit) = 0;

   protected:
    ~Observer() = default;
  };
  void setObserver(Observer* observer) { observer_ = observer; }

  const std::vector<std::string>& entries() const { return entries_; }
  int size() const { return static_cast<int>(entries_.size()); }
  // Whether some entry reads exactly so, without walking the list.
  bool contains(std::string_view host) const { return counts_.contains(host); }

  // Adds `host` at the bottom unless some entry already reads exactly so;
  // when the list is full its top (oldest) entries go first. True when added.
  bool offer(std::string host);
  // Adds at the bottom even when the entry is there already (a file's
  // repeats load as they are), within the cap.
  void add(std::string host);
  // Takes entry `index` out of the list; nothing when there is none.
  std::optional<std::string> take(int index);
  bool remove(int index) { return take(index).has_value(); }
  void clear();

  // Adds the file's entries in file order (repeats too); a missing or
  // unreadable file adds nothing. Past the cap the file's last entries are
  // kept, the newest, and the list's top entries make room for them.
  void load(const std::string& path);
  // Writes the entries to the file atomically; false when it could not be
  // written (the old file is then untouched).
  bool save(const std::string& path) const;

 private:
  void notify(HostEdit::Kind kind, int index);

  // Hashes a string and a string_view alike, so lookups need no copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::vector<std::string> entries_;
  // How many entries carry each text, in step with entries_.
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> counts_;
  Observer* observer_ = nullptr;
};

}  // namespace qv::net
