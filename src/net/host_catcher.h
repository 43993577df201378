// The host catcher: the hosts this servent may dial, oldest on top. Keep-up
// takes from the top, pongs and caches and greetings add at the bottom, and
// the list is kept across runs in a plain text file, one entry per line
// (CR LF written; CR LF or LF read). The gnutellaNet page mirrors it into its
// list box, edit by edit.
//
// What the network names is untrusted: each host must pass takesHost()
// (host_rules.h) and enters in its one spelling "a.b.c.d:port", and each
// source (a peer's network, a GWebCache server) holds at most
// kHostsPerSource entries. When the list is full, the entry that gives way
// is the oldest of the source that holds the most, so that a flood from
// a few sources replaces its own entries rather than everybody else's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/host_rules.h"
#include "platform/inet.h"

namespace qv::net {

inline constexpr const char* kHostCatcherFileName = "gnutella.net";

// The most entries the list holds. Any linked peer can answer our ping with
// as many distinct hosts as it likes, so the list would otherwise grow
// without bound, and with it the file read at every start.
inline constexpr int kHostCatcherCap = 10000;

// The most entries one source may hold at once: a twentieth of the list.
inline constexpr int kHostsPerSource = kHostCatcherCap / 20;

// Who named a host. Entries of one source share its bound; the user's and
// the host file's are not bounded (the file's are grouped by their own
// address's /16, since who named them once is not kept).
class HostSource {
 public:
  // A peer, by its address's /16: one network cannot pass for many peers
  // by connecting again from its other addresses.
  static HostSource peer(std::uint32_t address) { return HostSource(kPeer | (address & 0xFFFFu)); }
  // A GWebCache server, by its place in the settings' list.
  static HostSource cache(std::size_t index) { return HostSource(kCache | (index & 0xFFFFFFFFu)); }
  // An entry of the host file, by its own /16.
  static HostSource file(std::uint32_t address) { return HostSource(kFile | (address & 0xFFFFu)); }
  // The user, and whatever is added without a source.
  static HostSource local() { return HostSource(kLocal); }

  std::uint64_t key() const { return key_; }
  // Whether kHostsPerSource applies.
  bool bounded() const { return (key_ & kKindMask) == kPeer || (key_ & kKindMask) == kCache; }

 private:
  static constexpr std::uint64_t kKindMask = std::uint64_t{0xFF} << 32;
  static constexpr std::uint64_t kLocal = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kPeer = std::uint64_t{2} << 32;
  static constexpr std::uint64_t kCache = std::uint64_t{3} << 32;
  static constexpr std::uint64_t kFile = std::uint64_t{4} << 32;
  explicit HostSource(std::uint64_t key) : key_(key) {}
  std::uint64_t key_;
};

// Longest entry read as one piece; a longer line is cut into several entries.
inline constexpr std::size_t kHostCatcherPiece = 29;

// A host list is a few kilobytes; of a longer file only its last lines within
// this many bytes are read (the newest entries), so no file can grow the list
// without bound.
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

  // Where this servent is, asked each time a host is judged (it may change
  // while running). Without one, nothing is known: no loopback or private
  // host is taken.
  void setSelf(std::function<SelfAddress()> self) { self_ = std::move(self); }
  SelfAddress self() const { return self_ ? self_() : SelfAddress{}; }
  // Whether `host` passes the rules (host_rules.h) from where we are.
  bool acceptable(const platform::Endpoint& host) const { return takesHost(host, self()); }

  // A host named by the network: added at the bottom as "a.b.c.d:port" when
  // it passes the rules and is not listed yet; a bounded source at its share
  // gives up its own oldest entry for it, and a full list the oldest entry
  // of the source holding the most. True when added.
  bool offer(const platform::Endpoint& host, HostSource source);
  // An entry the user names, taken as written: added at the bottom unless
  // some entry already reads exactly so, within the cap. True when added.
  bool offer(std::string host);
  // Adds at the bottom even when the entry is there already, within the cap.
  void add(std::string host);
  // Takes entry `index` out of the list; nothing when there is none.
  std::optional<std::string> take(int index);
  bool remove(int index) { return take(index).has_value(); }
  void clear();

  // Adds the file's entries in file order, each once and only those that
  // pass the rules as "a.b.c.d:port"; a missing or unreadable file adds
  // nothing. Past the cap the file's last entries are kept, the newest, and
  // the list's top entries make room for them.
  void load(const std::string& path);
  // Writes the entries that pass the rules to the file atomically; false
  // when it could not be written (the old file is then untouched).
  bool save(const std::string& path) const;

  // How many entries `source` holds.
  int heldBy(HostSource source) const;

 private:
  void notify(HostEdit::Kind kind, int index);
  void add(std::string host, HostSource source);
  // Takes out the oldest entry of the group `key`.
  void dropOldestOf(std::uint64_t key);
  // Takes out the oldest entry of the largest group (ties: the oldest entry).
  void dropFromLargest();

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
  // Each entry's source key, in step with entries_, and how many each holds.
  std::vector<std::uint64_t> sources_;
  std::unordered_map<std::uint64_t, int> held_;
  std::function<SelfAddress()> self_;
  Observer* observer_ = nullptr;
};

}  // namespace qv::net
