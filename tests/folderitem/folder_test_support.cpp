/*
 * Builds real directory trees for the tests and funnels plug-in calls through one place that
 * checks their outcome. A TempFolder owns a unique directory from construction to destruction, and
 * its helpers create whatever parents a relative path needs. The call helpers separate two
 * outcomes: whether the host could make the call at all, and whether the called method raised an
 * exception.
 */
#include "tests/folderitem/folder_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

TempFolder::TempFolder(const std::string &base) {
  std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
  std::string pattern = (parent / "zkt-folder-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
  // The catalog gives canonical paths; compare against the same spelling.
  path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload reports a failed removal through its argument, so the destructor does
  // not throw for it.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::file(std::string_view relative, std::string_view bytes) {
  std::filesystem::path p = *this / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // Writing by length keeps zero bytes in the content, which a C string write would cut off.
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return p.string();
}

std::string TempFolder::folder(std::string_view relative) {
  std::filesystem::create_directories(*this / relative);
  return *this / relative;
}

zkthost::Value FolderItemTest::method(const zkthost::Value &self, const char *name, std::vector<zkthost::Value> args) {
  zkthost::CallResult r = host.callMethod(self, name, args);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.exception.isNil()) << name << " raised " << r.exception.className();
  return r.result;
}

zkthost::Value FolderItemTest::global(const char *name, std::vector<zkthost::Value> args) {
  zkthost::CallResult r = host.call(name, args);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.exception.isNil()) << name << " raised " << r.exception.className();
  return r.result;
}

void FolderItemTest::expectException(const zkthost::Value *self, const char *name, std::vector<zkthost::Value> args,
                                     const char *className, const char *message, const zkthost::Value &result) {
  // A null self selects the global call.
  zkthost::CallResult r = self ? host.callMethod(*self, name, args) : host.call(name, args);
  // Fatal, because the checks below mean nothing if the call was not made.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.exception.className(), className) << name;
  zkthost::CallResult m = host.getProperty(r.exception, "Message");
  EXPECT_EQ(m.result.bytes(), message) << name;
  // The value returned beside the exception is checked too, by type and integer value.
  EXPECT_EQ(r.result.type(), result.type()) << name;
  EXPECT_EQ(r.result.asInteger(), result.asInteger()) << name;
}
