/*
 * Wrappers that run a plug-in method through the host and check the outcome inside the calling
 * test. Two of them require that nothing was raised and hand back the result; the third requires
 * one exception with its message, and a fallback result.
 */
#include "tests/folderitem/folder_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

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
  zkthost::CallResult r = self ? host.callMethod(*self, name, args) : host.call(name, args);
  // A call that was not made leaves no exception or result worth comparing, so the check ends
  // here; ASSERT can return early because this method returns void.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.exception.className(), className) << name;
  zkthost::CallResult m = host.getProperty(r.exception, "Message");
  EXPECT_EQ(m.result.bytes(), message) << name;
  EXPECT_EQ(r.result.type(), result.type()) << name;
  EXPECT_EQ(r.result.asInteger(), result.asInteger()) << name;
}
