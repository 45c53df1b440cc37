/*
 * Makes a uniquely named folder, puts files and folders in it on request, and deletes the tree on
 * destruction.
 */
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

TempFolder::TempFolder(const std::string &base) {
  std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
  std::string pattern = (parent / "zkt-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder in " << parent;
    return;
  }
  // The catalog gives canonical paths; compare against the same spelling.
  path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
  // Empty when mkdtemp failed: there is nothing to remove.
  if (path_.empty()) return;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::file(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path p = *this / relative;
  // An ofstream does not make missing folders.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return p.string();
}

std::string TempFolder::folder(std::string_view relative) const {
  std::filesystem::create_directories(*this / relative);
  return *this / relative;
}
