// A private temporary folder for a test, removed with everything in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& contents) const;
  std::string read(const std::string& name) const;  // empty when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// A file's bytes; nothing when there is no file there.
std::optional<std::string> readFile(const std::string& path);

// The names in a folder, without "." and "..", in the order the system lists them.
std::vector<std::string> folderEntries(const std::string& folder);

}  // namespace qv::test
