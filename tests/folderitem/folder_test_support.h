// What the folder-item tests share: a host fixture with the plug-in loaded that makes folder
// items and calls their methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/services/folder_items.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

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
