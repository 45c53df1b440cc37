// The one temporary folder of the tests: made fresh under the system's temporary folder (or
// under a folder of the test's choice), removed with everything in it when the object goes,
// whether the test passed or an assertion ended it early.
#pragma once

#include <string>
#include <string_view>

class TempFolder {
 public:
  explicit TempFolder(const std::string &base = "");
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  // The folder's canonical absolute path, spelled as the platform's catalog spells paths.
  const std::string &path() const { return path_; }
  // The absolute path of `relative` inside the folder.
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }
  // Makes a file (and its folders) with these bytes; returns its absolute path.
  std::string file(std::string_view relative, std::string_view bytes = "") const;
  std::string folder(std::string_view relative) const;

 private:
  std::string path_;
};
