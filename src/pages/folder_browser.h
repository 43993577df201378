// How a page asks the user for a folder: Qt's folder dialog in the window,
// a `choose` command on the console, a fake in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::pages {

class FolderBrowser {
 public:
  using Done = std::function<void(const std::optional<std::string>& folder)>;
  // Asks for a folder, starting from `start` (the folder the field holds
  // now; empty, or a folder that is not there, starts from the user's home).
  // `done` runs later, never inside this call, with the full path of exactly
  // the folder the user chose, or with nothing when the user cancels. A
  // request made while one is pending replaces it (the older one is dropped).
  virtual void chooseFolder(const std::string& title, const std::string& start, Done done) = 0;

 protected:
  ~FolderBrowser() = default;
};

}  // namespace qv::pages
