// What the folder-item tests share: a temporary folder that is removed with everything in it,
// and a host fixture with the plug-in loaded that makes folder items and calls their methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/folder_items.h"
#include "tests/support/host_fixture.h"

// A fresh folder under the system's temporary folder (or under `base`), removed with everything
// in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string &base = "");
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &path() const { return path_; }
  // The absolute path of `relative` inside the folder.
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }
  // Makes a file (and its folders) with these bytes; returns its absolute path.
  std::string file(std::string_view relative, std::string_view bytes = "");
  std::string folder(std::string_view relative);

 private:
  std::string path_;
};

class FolderItemTest : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }

  zkthost::Value item(std::string_view path) { return zkthost::makeFolderItem(host, path); }
  std::string pathOf(const zkthost::Value &v) { return zkthost::folderItemPath(host, v.handle()).value_or("(not a folder item)"); }

  // Calls an extension method of the item; the call must be made and raise nothing.
  zkthost::Value method(const zkthost::Value &item, const char *name, std::vector<zkthost::Value> args = {});
  // Calls a global method; the call must be made and raise nothing.
  zkthost::Value global(const char *name, std::vector<zkthost::Value> args);
  // Calls a global method or, with `self`, an extension method, expecting the one exception.
  void expectException(const zkthost::Value *self, const char *name, std::vector<zkthost::Value> args,
                       const char *className, const char *message, const zkthost::Value &result);
};
