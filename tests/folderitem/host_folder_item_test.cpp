// Our host's FolderItem: lexical normalisation of its path and the three properties the
// plug-in reads through the host's property services.
#include <gtest/gtest.h>

#include <unistd.h>

#include "host/services/folder_items.h"
#include "platform/files.h"
#include "tests/folderitem/folder_test_support.h"

using zkthost::Value;

namespace {

// An answered read may still carry a null value, as the root's Parent does, so the two are kept
// apart.
struct PropertyRead {
  bool answered;
  void *value;
};

// Reads a property through the services the plug-in calls, as the plug-in would.
PropertyRead readThroughResolver(const Value &item, const char *service, const char *name) {
  auto read = reinterpret_cast<int (*)(void *, const char *, void **)>(zkthost::Host::resolve(service));
  // A marker that is neither null nor a real handle: a service that answered without writing a
  // value would return it, and could not pass for a nil answer.
  void *value = reinterpret_cast<void *>(0x1);
  // A Boolean answer is its low byte.
  bool answered = (read(item.handle(), name, &value) & 0xFF) != 0;
  // An unanswered read gives null whatever the service left behind, so a caller may adopt the
  // value without looking at the answer first.
  return {answered, answered ? value : nullptr};
}

}  // namespace

// Derives from HostTest and not from FolderItemTest, whose SetUp loads the plug-in: these tests
// call the host directly.
class HostFolderItem : public HostTest {};

TEST_F(HostFolderItem, PathsAreNormalisedLexically) {
  struct Case {
    const char *given;
    const char *path;
  };
  // Only a component that is exactly "." or ".." is special, so "...", "..b" and "c." stay as
  // names. In "/a/../../.." the first ".." removes "a" and the other two find nothing left to
  // remove, which leaves "/".
  const Case cases[] = {
      {"/", "/"},
      {"/a/b/c", "/a/b/c"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/../../..", "/"},
      {"/..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/c.", "/a/..b/c."},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/a/b/", "/a/b"},
      {"/.a/b/..", "/.a"},
      {"/a/.b/..c/.", "/a/.b/..c"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zkthost::normalisedPath(c.given), c.path) << c.given;
    // A folder item takes a path that is normal already as it is, and normalises any other.
    Value item = zkthost::makeFolderItem(host, c.given);
    EXPECT_EQ(zkthost::folderItemPath(host, item.handle()).value_or("(none)"), c.path) << c.given;
  }

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here(cwd);
  // When the working directory is the root, its "/" is dropped before "/x/y" is added, as the
  // expected path would otherwise begin with two slashes.
  EXPECT_EQ(zkthost::normalisedPath("x/y"), (here == "/" ? "" : here) + "/x/y") << "relative to the working directory";
  EXPECT_EQ(zkthost::normalisedPath(""), here);
  EXPECT_EQ(zkthost::normalisedPath("."), here);

  Value item = zkthost::makeFolderItem(host, "/a//b/../c/");
  EXPECT_EQ(zkthost::folderItemPath(host, item.handle()).value_or(""), "/a/c");
  EXPECT_EQ(item.className(), "FolderItem");
  // An object of another class gives an empty optional, not an empty path.
  EXPECT_FALSE(zkthost::folderItemPath(host, host.newObject("RuntimeException").handle()));
  EXPECT_EQ(zkthost::folderItemPath(host, host.newObject("FolderItem").handle()).value_or(""), here)
      << "a plain new folder item is the working directory";
  EXPECT_FALSE(zkthost::folderItemPath(host, nullptr));
}

TEST_F(HostFolderItem, NameKeepsTheLeafsBytes) {
  struct Case {
    const char *path;
    std::string bytes;
    uint32_t encoding;
  };
  // Valid UTF-8 is tagged 0x08000100 and anything else 0x0000FFFF, while the bytes stay as they
  // are. One bad byte decides the tag for the whole name: the E9 at the end of "caf\xE9" opens a
  // three-byte sequence that has nothing after it.
  const Case cases[] = {
      {"/tmp/notes.txt", "notes.txt", 0x08000100},
      {"/tmp/\xC3\x84rger", "\xC3\x84rger", 0x08000100},
      {"/tmp/caf\xE9", "caf\xE9", 0x0000FFFF},
      {"/tmp/\xED\xA0\x80", "\xED\xA0\x80", 0x0000FFFF},  // an encoded surrogate is not UTF-8
      {"/tmp/\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0x08000100},
      {"/", "/", 0x08000100},
  };
  for (const Case &c : cases) {
    Value item = zkthost::makeFolderItem(host, c.path);
    PropertyRead r = readThroughResolver(item, "REALGetPropValueString", "Name");
    ASSERT_TRUE(r.answered) << c.path;
    Value name = Value::adopt(host.ledger(), zkthost::HandleKind::String, r.value);
    EXPECT_EQ(hexBytes(name.bytes()), hexBytes(c.bytes)) << c.path;
    EXPECT_EQ(name.encoding(), c.encoding) << c.path;
  }
}

TEST_F(HostFolderItem, DisplayNameShowsEachInvalidByteAsAReplacementCharacter) {
  struct Case {
    std::string leaf;
    std::string shown;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each invalid byte gets a U+FFFD of its own, so a broken sequence gives as many as it has
  // bytes. C0 AF would decode to 2F, the slash, and F4 90 80 80 to 110000, one past the last code
  // point; they give two and four.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xE9", "caf" + fffd},
      {"\xE2\x82" "A", fffd + fffd + "A"},  // a cut-short sequence: two invalid bytes
      {"\xC0\xAF", fffd + fffd},             // an overlong form
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xC3\x84rger", "\xC3\x84rger"},
  };
  for (const Case &c : cases) EXPECT_EQ(hexBytes(zkthost::displayableUTF8(c.leaf)), hexBytes(c.shown)) << c.leaf;

  Value item = zkthost::makeFolderItem(host, "/tmp/caf\xE9");
  PropertyRead r = readThroughResolver(item, "REALGetPropValueString", "DisplayName");
  ASSERT_TRUE(r.answered);
  Value shown = Value::adopt(host.ledger(), zkthost::HandleKind::String, r.value);
  EXPECT_EQ(shown.bytes(), "caf" + fffd);
  // With the bad byte replaced the text is valid UTF-8 and is tagged so, unlike the Name of the
  // same item.
  EXPECT_EQ(shown.encoding(), 0x08000100u);

  Value root = zkthost::makeFolderItem(host, "/");
  r = readThroughResolver(root, "REALGetPropValueString", "DisplayName");
  // A failed read would give a null value too, so only this check shows that the host answered
  // with nil.
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.value, nullptr) << "the root has a nil display name";
}

TEST_F(HostFolderItem, ParentIsTheContainingFolderAndNilAtTheRoot) {
  Value item = zkthost::makeFolderItem(host, "/a/b/c");
  std::vector<std::string> chain;
  Value at = item;
  // Walks outwards until an answered read gives null. The ASSERT keeps a failed read, which is
  // null as well, from ending the walk as if the root had been reached.
  for (;;) {
    PropertyRead r = readThroughResolver(at, "REALGetPropValueObject", "Parent");
    ASSERT_TRUE(r.answered);
    if (r.value == nullptr) break;
    at = Value::adopt(host.ledger(), zkthost::HandleKind::Object, r.value);
    chain.push_back(zkthost::folderItemPath(host, at.handle()).value_or("?"));
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"/a/b", "/a", "/"}));

  // The string form does not answer for an object property, nor the object form for a string.
  EXPECT_FALSE(readThroughResolver(item, "REALGetPropValueString", "Parent").answered);
  EXPECT_FALSE(readThroughResolver(item, "REALGetPropValueObject", "Name").answered);
  // An unknown property name is left unanswered; it does not read as nil.
  EXPECT_FALSE(readThroughResolver(item, "REALGetPropValueString", "Nonsense").answered);
}

TEST_F(HostFolderItem, ReadsCanBeMadeToFail) {
  Value item = zkthost::makeFolderItem(host, "/a/b");
  // The numbers are how many reads to let through and then how many to fail, so 1, 1 gives true,
  // false, true.
  controls.fail(zkthost::Failure::FolderItemParent, 1, 1);
  std::vector<bool> answers;
  for (int i = 0; i < 3; ++i) {
    PropertyRead r = readThroughResolver(item, "REALGetPropValueObject", "Parent");
    Value parent = Value::adopt(host.ledger(), zkthost::HandleKind::Object, r.value);
    answers.push_back(r.answered);
    EXPECT_EQ(r.answered, !parent.isNil());
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true})) << "the second read fails, then reads answer again";
  // Without numbers it is the very next read that fails.
  controls.fail(zkthost::Failure::FolderItemName);
  EXPECT_FALSE(readThroughResolver(item, "REALGetPropValueString", "Name").answered);
  controls.fail(zkthost::Failure::FolderItemDisplayName);
  EXPECT_FALSE(readThroughResolver(item, "REALGetPropValueString", "DisplayName").answered);
}

TEST_F(HostFolderItem, RecordServicesTakeFolderItemsOnly) {
  // The record comes first and the item second here, while the FSRef service below takes the item
  // first. The casts hide a wrong order from the compiler, so they must match the services.
  auto specOf = reinterpret_cast<int (*)(void *, void *)>(zkthost::Host::resolve("REALFSSpecFromFolderItem"));
  auto refOf = reinterpret_cast<int (*)(void *, void *, void *)>(zkthost::Host::resolve("REALFSRefFromFolderItem"));
  FSSpec spec;
  FSRef ref;
  EXPECT_FALSE(specOf(&spec, nullptr) & 0xFF);
  EXPECT_FALSE(refOf(nullptr, &ref, nullptr) & 0xFF);
  EXPECT_TRUE(host.faults().empty()) << "a nil item is no misuse";
  Value text = str("/tmp");
  Value exception = host.newObject("RuntimeException");
  EXPECT_FALSE(specOf(&spec, text.handle()) & 0xFF);
  EXPECT_FALSE(refOf(exception.handle(), &ref, nullptr) & 0xFF);
  // A handle of the wrong kind is refused like a nil one but also recorded as a fault: one for the
  // string, one for the exception.
  EXPECT_EQ(host.faults().size(), 2u) << host.ledgerReport();
  host.clearFaults();
  // The temporary item lives to the end of the whole expression, so its handle is still valid
  // during the call.
  EXPECT_TRUE(specOf(&spec, zkthost::makeFolderItem(host, "/").handle()) & 0xFF);
}

TEST_F(HostFolderItem, ParentsOutliveTheItemsTheyCameFrom) {
  // A parent shares the bytes of its child's path; it keeps them when the child goes first.
  std::string deep = "/one/two/three/four.txt";
  std::vector<zkthost::Value> chain = {zkthost::makeFolderItem(host, deep)};
  // Four steps lead from four.txt through "three", "two" and "one" to the root.
  for (int i = 0; i < 4; ++i) {
    auto parent = zkthost::folderItemProperty(host, static_cast<zkthost::ObjectRecord *>(chain.back().handle()), "Parent");
    ASSERT_TRUE(parent.has_value());
    chain.push_back(*parent);
  }
  EXPECT_TRUE(zkthost::folderItemProperty(host, static_cast<zkthost::ObjectRecord *>(chain.back().handle()), "Parent")->isNil());
  // Erasing also moves the parents down by one, so that chain[0] is "/one/two/three" and lines up
  // with expected[0] below.
  chain.erase(chain.begin());  // the item itself is released
  // Items made now take buffers that folder items gave up, never one a parent still uses.
  Value other = zkthost::makeFolderItem(host, "/elsewhere/entirely/0123456789.txt");
  // One new path is longer than the released one and this one is shorter. Both stay alive during
  // the checks, so a parent whose bytes had been taken over would show a wrong path.
  Value another = zkthost::makeFolderItem(host, "/x");
  const char *expected[] = {"/one/two/three", "/one/two", "/one", "/"};
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(zkthost::folderItemPath(host, chain[i].handle()).value_or("?"), expected[i]);
    auto name = zkthost::folderItemProperty(host, static_cast<zkthost::ObjectRecord *>(chain[i].handle()), "Name");
    ASSERT_TRUE(name.has_value());
    // The name is what follows the last slash, "three" for "/one/two/three". The root comes last
    // and is named "/", where the same rule would give an empty string.
    EXPECT_EQ(name->bytes(), i + 1 < chain.size() ? std::string(expected[i]).substr(std::string(expected[i]).rfind('/') + 1) : "/");
  }
}

TEST_F(HostFolderItem, ItemsMadeOneAfterAnotherEachKeepTheirPath) {
  // Each item is dropped before the next is made, so that one path's bytes are the next one's
  // room: shorter, longer, far longer and of the same length again.
  const std::string paths[] = {"/a/rather/long/path/to/some/file.txt", "/b", std::string(300, 'c').insert(0, "/"),
                               "/d/e", "/a/rather/long/path/to/some/file.TXT", "/"};
  // The fifth path is as long as the first and differs only in its last three letters, so leftover
  // bytes would show. The third has 301 bytes and the fourth only four, so a length kept from the
  // item before would show too.
  for (const std::string &path : paths) {
    Value item = zkthost::makeFolderItem(host, path);
    EXPECT_EQ(zkthost::folderItemPath(host, item.handle()).value_or("?"), path);
    auto name = zkthost::folderItemProperty(host, static_cast<zkthost::ObjectRecord *>(item.handle()), "Name");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->bytes(), std::string(zkthost::leafOf(path)));
  }
  // Two alive at once never share room.
  Value first = zkthost::makeFolderItem(host, "/first/item");
  Value second = zkthost::makeFolderItem(host, "/second/item");
  // Read only after the second item exists, as a shared buffer would by now hold the second path.
  EXPECT_EQ(zkthost::folderItemPath(host, first.handle()).value_or("?"), "/first/item");
  EXPECT_EQ(zkthost::folderItemPath(host, second.handle()).value_or("?"), "/second/item");
}
