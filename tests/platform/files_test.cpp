/*
 * Checks path-to-FSRef conversion, the frameworks folder lookup, CFURL conversion and Mac Roman
 * leaf names against real files and folders. Most tests build a small tree in a TempFolder, turn a
 * path into an FSRef with FSPathMakeRef, then read it back through PathOf or FileSystemPath and
 * compare it with Canonical. Error cases sit beside the successes and pin the exact status. The
 * frameworks folder setting, the file-handle switch and the current directory belong to the whole
 * process, so the tests that change them set them back for those that follow.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/cf_url.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/test_controls.h"
#include "platform_test_support.h"

namespace {

namespace fs = std::filesystem;
using zkt::test::Owned;
using zkt::test::ScopedEnv;
using zkt::test::Str;
using zkt::test::Utf8;
using FilesTest = zkt::test::PlatformTest;

// The pointer borrows the string's own storage. Passing a temporary works because it lives until
// the end of the full call expression, but the result must not be kept past that statement.
const UInt8 *Bytes(const std::string &path) { return reinterpret_cast<const UInt8 *>(path.c_str()); }

// A failed conversion gives a marker instead of a path, so the caller's comparison with an
// absolute path fails and prints the marker.
std::string PathOf(const FSRef &ref) {
  UInt8 buffer[4096];
  if (FSRefMakePath(&ref, buffer, sizeof buffer) != noErr) return "<no path>";
  return reinterpret_cast<const char *>(buffer);
}

// Compares every byte of the record, not the item it leads to. The tests hand FSPathMakeRef
// uninitialised records, so equality also demands that it fills each byte the same way for the
// same item.
bool SameRef(const FSRef &a, const FSRef &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Expected paths have their symbolic links resolved, as the temporary folder may itself be reached
// through one. fs::canonical throws for a missing item, so call this only once the item exists.
std::string Canonical(const fs::path &path) { return fs::canonical(path).string(); }

TEST_F(FilesTest, PathMakeRefRoundTrips) {
  TempFolder dir;
  const fs::path file = dir.file("sub/file.txt", "x");
  struct Case {
    fs::path path;
    bool isDirectory;
  };
  // The root is a case of its own because it has no parent folder and no leaf name.
  for (const Case &c : {Case{dir.path(), true}, Case{dir / "sub", true}, Case{file, false},
                        Case{"/", true}}) {
    SCOPED_TRACE(c.path);
    FSRef ref;
    // 2 is neither of the two expected answers, so a call that leaves the flag unwritten fails for
    // files and folders alike.
    Boolean isDirectory = 2;
    ASSERT_EQ(FSPathMakeRef(Bytes(c.path.string()), &ref, &isDirectory), noErr);
    EXPECT_EQ(isDirectory, c.isDirectory ? 1 : 0);
    EXPECT_EQ(PathOf(ref), Canonical(c.path));
  }
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(Bytes(file.string()), &ref, nullptr), noErr);  // isDirectory optional
}

TEST_F(FilesTest, EverySpellingOfAnItemGivesTheSameRef) {
  TempFolder dir;
  const fs::path file = dir.file("a/file", "x");
  fs::create_symlink(file, dir / "link");
  FSRef direct;
  ASSERT_EQ(FSPathMakeRef(Bytes(file.string()), &direct, nullptr), noErr);
  // All three reduce to dir/a/file: the first by dropping ".", the second by merging "//" and
  // undoing "a/..", the third by following the link, so the record is the target's and not the
  // link's.
  for (const std::string &spelling :
       {dir.path() + "/a/./file", dir.path() + "//a/../a/file",
        (dir / "link")}) {
    SCOPED_TRACE(spelling);
    FSRef other;
    ASSERT_EQ(FSPathMakeRef(Bytes(spelling), &other, nullptr), noErr);
    EXPECT_TRUE(SameRef(direct, other));
  }
  // A relative path is taken from the current directory.
  const fs::path previous = fs::current_path();
  // The directory is put back before the records are compared. The call in between is checked with
  // EXPECT, since a failing ASSERT would return with the process still standing in dir/a.
  fs::current_path(dir / "a");
  FSRef relative;
  EXPECT_EQ(FSPathMakeRef(Bytes("file"), &relative, nullptr), noErr);
  fs::current_path(previous);
  EXPECT_TRUE(SameRef(direct, relative));

  // The enclosing folder must give a different record; without this, a call that wrote the same
  // bytes for everything would pass the checks above.
  FSRef otherItem;
  ASSERT_EQ(FSPathMakeRef(Bytes((dir / "a")), &otherItem, nullptr), noErr);
  EXPECT_FALSE(SameRef(direct, otherItem));
}

TEST_F(FilesTest, PathMakeRefErrors) {
  TempFolder dir;
  const fs::path file = dir.file("file", "x");
  struct Case {
    std::string path;
    OSStatus status;
  };
  // A missing leaf, a missing parent, a component below a plain file and an empty path share one
  // status. The last case differs because a 300-byte name exceeds the 255 bytes Linux allows for
  // one component, so no such item could exist.
  for (const Case &c : {Case{(dir / "missing"), fnfErr},
                        Case{(dir / "missing/deeper"), fnfErr},
                        Case{file.string() + "/below-a-file", fnfErr}, Case{"", fnfErr},
                        Case{dir.path() + "/" + std::string(300, 'n'), bdNamErr}}) {
    SCOPED_TRACE(c.path);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(Bytes(c.path), &ref, nullptr), c.status);
  }
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef(Bytes(file.string()), nullptr, nullptr), paramErr);
}

TEST_F(FilesTest, RefMakePathNeedsRoomForTheTerminator) {
  TempFolder dir;
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(Bytes(dir.path()), &ref, nullptr), noErr);
  const std::string path = Canonical(dir.path());
  // The eight spare bytes and the 'X' filling show how far the call writes. For a path of n bytes,
  // a size of n is refused and byte n stays 'X'; a size of n + 1 gives the path, a zero byte at n,
  // and 'X' still at n + 1.
  std::string buffer(path.size() + 8, 'X');
  auto *out = reinterpret_cast<UInt8 *>(buffer.data());
  EXPECT_EQ(FSRefMakePath(&ref, out, static_cast<UInt32>(path.size())), paramErr);
  EXPECT_EQ(buffer[path.size()], 'X');
  ASSERT_EQ(FSRefMakePath(&ref, out, static_cast<UInt32>(path.size() + 1)), noErr);
  // The zero byte is appended as a single character, so it counts in the length and the comparison
  // covers n + 2 bytes.
  EXPECT_EQ(buffer.substr(0, path.size() + 2), path + '\0' + 'X');

  EXPECT_EQ(FSRefMakePath(&ref, nullptr, 100), paramErr);
  EXPECT_EQ(FSRefMakePath(nullptr, out, 100), paramErr);
  // A valid pointer to a record that names nothing is told apart from a null pointer: nsvErr here,
  // paramErr above.
  FSRef neverIssued;
  std::memset(&neverIssued, 0, sizeof neverIssued);
  EXPECT_EQ(FSRefMakePath(&neverIssued, out, 100), nsvErr);
  // A process mark this catalog never handed out: another process's record. Its handle still
  // names the folder where handles can be opened; by the path check it is refused.
  FSRef forged = ref;
  // XOR with a nonzero value is certain to change the byte whatever it held, while the rest of the
  // record stays genuine.
  forged.hidden[5] ^= 0x7F;
  // With handles off, the path check alone decides. The switch goes back on before the second
  // half, which needs handles and runs only where the system lets them be opened.
  ZKTPlatformSetFileHandlesEnabled(false);
  EXPECT_EQ(FSRefMakePath(&forged, out, 100), nsvErr);
  ZKTPlatformSetFileHandlesEnabled(true);
  if (ZKTPlatformFileHandlesUsable()) {
    ASSERT_EQ(FSRefMakePath(&forged, out, UInt32(buffer.size())), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out)), path);
  }
}

TEST_F(FilesTest, FindFolderKnowsTheFrameworksFolder) {
  ScopedEnv noOverride("ZKT_FRAMEWORKS_FOLDER", std::nullopt);
  FSRef ref;
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  const fs::path folder = PathOf(ref);
  EXPECT_EQ(folder.filename(), "Frameworks");
  // is_regular_file follows symbolic links, so a link to the library would satisfy this too.
  EXPECT_TRUE(fs::is_regular_file(folder / "ApplicationServices.framework/ApplicationServices"));
  EXPECT_TRUE(fs::is_regular_file(folder / "Carbon.framework/Carbon"));
}

TEST_F(FilesTest, FindFolderRejectsOtherFoldersAndDomains) {
  struct Case {
    SInt16 domain;
    OSType type;
  };
  // Each case departs from the accepted pair in one value: the first two in the domain, the last
  // two in the folder type. The create flag is true, so even permission to create does not turn a
  // refusal into a new folder.
  for (const Case &c : {Case{kUserDomain, kFrameworksFolderType},
                        Case{kSystemDomain, kFrameworksFolderType},
                        Case{kOnAppropriateDisk, 0x70726566 /* 'pref' */},
                        Case{kOnAppropriateDisk, 0x6465736B /* 'desk' */}}) {
    SCOPED_TRACE(testing::Message() << c.domain << " " << std::hex << c.type);
    FSRef ref;
    EXPECT_EQ(FSFindFolder(c.domain, c.type, true, &ref), fnfErr);
  }
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, nullptr), paramErr);
}

TEST_F(FilesTest, FrameworksFolderCanBeMoved) {
  // Taken before anything is changed, to be compared at the end with the folder found after the
  // reset.
  FSRef standard;
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &standard), noErr);

  TempFolder dir;
  ZKTPlatformSetFrameworksFolder(dir.path().c_str());
  FSRef ref;
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  EXPECT_EQ(PathOf(ref), Canonical(dir.path()));

  // Two levels are missing, so creating the folder has to make "not" before "yet". Without the
  // create flag the lookup must fail and leave the disk as it was.
  const fs::path missing = dir / "not/yet";
  ZKTPlatformSetFrameworksFolder(missing.c_str());
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), fnfErr);
  EXPECT_FALSE(fs::exists(missing));
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, true, &ref), noErr);
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(PathOf(ref), Canonical(missing));

  // Something exists at this path but it is not a folder, and the create flag cannot help, so the
  // answer is the same as for a missing one.
  const fs::path file = dir.file("plain-file", "x");
  ZKTPlatformSetFrameworksFolder(file.c_str());
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, true, &ref), fnfErr);

  // Null brings back the standard folder. The setting lasts from call to call, so leaving it would
  // point later lookups into a deleted temporary folder.
  ZKTPlatformSetFrameworksFolder(nullptr);
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  EXPECT_TRUE(SameRef(ref, standard));
}

// The library takes its frameworks from beside itself alone: the environment names nothing.
TEST_F(FilesTest, TheFrameworksFolderIsTheOneBesideTheLibrary) {
  Dl_info library;
  // The library's own definition, looked up rather than taken by address, which in an executable
  // may be a stub of the executable's.
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "FSFindFolder"), &library), 0);
  // dladdr gives the path of the loaded object that contains the function, so a library at
  // /x/lib/name.so leads to /x/lib/Frameworks.
  const fs::path beside = fs::path(library.dli_fname).parent_path() / "Frameworks";
  FSRef ref;
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  EXPECT_EQ(PathOf(ref), Canonical(beside));

  TempFolder dir;
  // The variable names a folder that exists, so a lookup that obeyed it would succeed and show
  // itself by its path.
  ScopedEnv override("ZKT_FRAMEWORKS_FOLDER", dir.path());
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  EXPECT_EQ(PathOf(ref), Canonical(beside)) << "the environment chose the folder";

  // The stand-in setting is the one way to point the library elsewhere.
  TempFolder other;
  // A second folder, distinct from the one the variable still names, shows that the result comes
  // from this call and not from the environment.
  ZKTPlatformSetFrameworksFolder(other.path().c_str());
  ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), noErr);
  EXPECT_EQ(PathOf(ref), Canonical(other.path()));
  ZKTPlatformSetFrameworksFolder(nullptr);
}

// The copied string belongs to the caller, and Owned releases it after the conversion. A null copy
// becomes a marker that matches no absolute path.
std::string FileSystemPath(CFURLRef url) {
  Owned<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  return path ? Utf8(path.get()) : "<none>";
}

TEST_F(FilesTest, UrlsFromRefsAndPaths) {
  TempFolder dir;
  dir.file("folder/caf\xC3\xA9.txt", "x");
  FSRef folderRef;
  ASSERT_EQ(FSPathMakeRef(Bytes((dir / "folder")), &folderRef, nullptr), noErr);

  Owned<CFURLRef> folder(CFURLCreateFromFSRef(kCFAllocatorDefault, &folderRef));
  ASSERT_TRUE(folder);
  EXPECT_EQ(CFGetTypeID(folder.get()), CFURLGetTypeID());
  EXPECT_EQ(FileSystemPath(folder.get()), Canonical(dir / "folder"));

  Owned<CFStringRef> name = Str("caf\xC3\xA9.txt");
  Owned<CFURLRef> file(
      CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder.get(), name.get(), false));
  ASSERT_TRUE(file);
  EXPECT_EQ(FileSystemPath(file.get()), Canonical(dir / "folder") + "/caf\xC3\xA9.txt");

  FSRef fileRef;
  ASSERT_TRUE(CFURLGetFSRef(file.get(), &fileRef));
  EXPECT_EQ(PathOf(fileRef), Canonical(dir / "folder/caf\xC3\xA9.txt"));

  Owned<CFStringRef> missingName = Str("missing");
  Owned<CFURLRef> missing(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder.get(),
                                                                missingName.get(), false));
  ASSERT_TRUE(missing);  // a URL may name what does not exist...
  EXPECT_FALSE(CFURLGetFSRef(missing.get(), &fileRef));  // ...an FSRef may not

  // For the same URL that gave a POSIX path above, the HFS style yields null.
  EXPECT_EQ(CFURLCopyFileSystemPath(folder.get(), kCFURLHFSPathStyle), nullptr);
  FSRef neverIssued;
  std::memset(&neverIssued, 0, sizeof neverIssued);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, &neverIssued), nullptr);
}

TEST_F(FilesTest, UrlsFromFileSystemPaths) {
  struct Case {
    const char *path;
    const char *expected;
  };
  // Trailing slashes are dropped, however many, except where the slash is the whole path. The last
  // case shows that the path need not exist.
  for (const Case &c : {Case{"/a/b/", "/a/b"}, Case{"/", "/"}, Case{"/a//", "/a"},
                        Case{"/no/such/thing", "/no/such/thing"}}) {
    SCOPED_TRACE(c.path);
    Owned<CFStringRef> path = Str(c.path);
    Owned<CFURLRef> url(
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, true));
    ASSERT_TRUE(url);
    EXPECT_EQ(FileSystemPath(url.get()), c.expected);
  }
  // Joining to the root must not double the slash: "/" and "x" give "/x", not "//x".
  Owned<CFURLRef> root(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/"), kCFURLPOSIXPathStyle, true));
  Owned<CFURLRef> child(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, root.get(),
                                                            CFSTR("x"), true));
  EXPECT_EQ(FileSystemPath(child.get()), "/x");

  // A relative path is completed from the current directory, although nothing exists there under
  // that name.
  Owned<CFURLRef> relative(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("some/file"),
                                                         kCFURLPOSIXPathStyle, false));
  EXPECT_EQ(FileSystemPath(relative.get()), fs::current_path().string() + "/some/file");

  EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("C:\\x"),
                                          kCFURLWindowsPathStyle, false),
            nullptr);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR(""), kCFURLPOSIXPathStyle,
                                          false),
            nullptr);
}

// Linux does not match names across normalization forms: the path of an existing item
// keeps its spelling on disk, and only the leaf of an item that does not exist yet
// keeps the form the caller gives it.
TEST_F(FilesTest, ExistingItemsKeepTheirSpellingOnDisk) {
  TempFolder dir;
  const std::string composed = "\xC3\x84rger";       // Ä as one character
  const std::string decomposed = "A\xCC\x88rger";    // A and a combining diaeresis
  // Only the composed form is on disk, so finding it by the decomposed name cannot be a plain byte
  // match.
  fs::create_directories(dir / composed);
  FSRef folderRef;
  ASSERT_EQ(FSPathMakeRef(Bytes((dir / composed)), &folderRef, nullptr), noErr);
  Owned<CFURLRef> folder(CFURLCreateFromFSRef(kCFAllocatorDefault, &folderRef));
  EXPECT_EQ(FileSystemPath(folder.get()), Canonical(dir / composed));

  FSRef parentRef;
  ASSERT_EQ(FSPathMakeRef(Bytes(dir.path()), &parentRef, nullptr), noErr);
  Owned<CFURLRef> parent(CFURLCreateFromFSRef(kCFAllocatorDefault, &parentRef));
  struct Case {
    std::string component;
    std::string expectedLeaf;
  };
  // The first case is asked for with the bytes 41 CC 88 and answered with C3 84, the spelling on
  // disk. The two missing names differ only in form, and each comes back unchanged, so no form is
  // preferred for new items.
  for (const Case &c : {Case{decomposed, composed},  // exists, in the other form
                        Case{composed, composed},
                        Case{"\xC3\x96l.txt", "\xC3\x96l.txt"},     // missing: as given
                        Case{"O\xCC\x88l.txt", "O\xCC\x88l.txt"}}) {
    SCOPED_TRACE(c.component);
    Owned<CFStringRef> name = Str(c.component);
    Owned<CFURLRef> url(
        CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, parent.get(), name.get(), false));
    ASSERT_TRUE(url);
    EXPECT_EQ(FileSystemPath(url.get()), Canonical(dir.path()) + "/" + c.expectedLeaf);
  }

  // ṩ has several canonically equivalent spellings. With one of them on disk another
  // finds it; with two on disk the match is not clear and the component stays as given.
  const std::string precomposed = "\xE1\xB9\xA9";        // U+1E69
  const std::string ordered = "s\xCC\xA3\xCC\x87";       // s, dot below, dot above
  const std::string unordered = "s\xCC\x87\xCC\xA3";     // s, dot above, dot below
  // The name asked for below is the unordered one, which neither folder holds byte for byte. "one"
  // has a single equivalent, which is returned; "two" has a pair, so the request itself comes
  // back.
  fs::create_directories(fs::path(dir / "one") / precomposed);
  fs::create_directories(fs::path(dir / "two") / precomposed);
  fs::create_directories(fs::path(dir / "two") / ordered);
  // The first element spells out the pair type so that the list's type can be deduced; the second
  // can then be a bare brace pair.
  for (const auto &[folderName, expectedLeaf] :
       {std::pair<std::string, std::string>{"one", precomposed}, {"two", unordered}}) {
    SCOPED_TRACE(folderName);
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(Bytes((dir / folderName)), &ref, nullptr), noErr);
    Owned<CFURLRef> base(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
    Owned<CFStringRef> name = Str(unordered);
    Owned<CFURLRef> url(
        CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, base.get(), name.get(), true));
    EXPECT_EQ(FileSystemPath(url.get()), Canonical(dir / folderName) + "/" + expectedLeaf);
  }
}

// The FSSpec name of a leaf given as it is, for an item the catalog cannot name.
TEST_F(FilesTest, ALeafsFSSpecNameIsItsMacRomanSpellingOrNone) {
  struct Case {
    std::string leaf;
    bool named;
    std::string name;  // Mac Roman bytes
  };
  const Case cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"a:b", true, "a/b"},                              // ':' is shown as '/'
      {"caf\xC3\xA9", true, "caf\x8E"},                   // é in Mac Roman
      {std::string(59, 'n'), true, std::string(59, 'n')},  // the record's room
      {std::string(60, 'n'), false, ""},
      {"", false, ""},
      {"\xE4\xB8\xAD", false, ""},                        // not in Mac Roman
      {"bad\xC3", false, ""},                              // not UTF-8
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.leaf);
    Str255 name;
    // A mark in the length byte. At 238 it lies far above the longest name accepted here, 59, so
    // it cannot be mistaken for a length the call wrote.
    name[0] = 0xEE;
    // The leaf goes in as bytes with an explicit length, so the empty and malformed cases do not
    // depend on a terminator.
    const Boolean named = ZKTPlatformLeafMakeFSSpecName(reinterpret_cast<const UInt8 *>(c.leaf.data()),
                                                        UInt32(c.leaf.size()), name);
    EXPECT_EQ(named != 0, c.named);
    if (c.named) {
      // Str255 keeps its length in byte 0 and its characters from byte 1, with no terminator to
      // rely on, so the string is built from both.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(name + 1), name[0]), c.name);
    } else {
      EXPECT_EQ(name[0], 0xEE) << "nothing is written";
    }
  }
}

}  // namespace
