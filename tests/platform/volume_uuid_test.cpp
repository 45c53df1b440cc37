/*
 * Checks the volume UUID that the platform's URL property query gives for a path against what the
 * kernel's FS_IOC_GETFSUUID ioctl, or blkid on btrfs, says about the same file system. Tests ask
 * through UUIDOf, which also checks the query's contract on success and failure, and take the
 * expected text from a helper that does not use the platform. Mounts are made in a private mount
 * namespace, and a test skips where the kernel or the user's rights cannot provide what it needs.
 * The fixture puts the key's presence back and then lets the base fixture look for leaked CF
 * objects, so each copied value or error has to be released.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "platform/cf_url.h"
#include "platform/linux_fsuuid.h"
#include "platform_test_support.h"
#include "private_mounts.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;

class VolumeUUIDTest : public PlatformTest {
 protected:
  void TearDown() override {
    // Runs even when a failed ASSERT ends a test while the key is switched off, so that later
    // tests in the process find it again.
    ZKTPlatformSetVolumeUUIDKeyPresent(true);
    PlatformTest::TearDown();
  }
};

Owned<CFURLRef> URLOf(const fs::path &path) {
  Owned<CFStringRef> text = Str(path.string());
  return Owned<CFURLRef>(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, false));
}

// One query's result, copied out of the CF objects: uuid stays empty on failure and errorCode
// stays 0 on success.
struct Answer {
  bool available;
  std::string uuid;
  CFIndex errorCode;
};

// Queries the UUID and checks the contract on the way: success gives a string and no error,
// failure gives an error in the POSIX domain and a null value. The caller owns whichever object
// comes back, so the text or code is copied out before the release.
Answer UUIDOf(const fs::path &path) {
  Owned<CFURLRef> url = URLOf(path);
  // Starts as a non-null marker, so the null check in the failure branch passes only if the query
  // itself cleared the value.
  CFTypeRef value = reinterpret_cast<CFTypeRef>(0x1);
  CFErrorRef error = nullptr;
  Answer answer{};
  answer.available =
      CFURLCopyResourcePropertyForKey(url.get(), kCFURLVolumeUUIDStringKey, &value, &error);
  if (answer.available) {
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(value, nullptr);
    if (value != nullptr) {
      EXPECT_EQ(CFGetTypeID(value), CFStringGetTypeID());
      answer.uuid = Utf8(static_cast<CFStringRef>(value));
      CFRelease(value);
    }
  } else {
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(error, nullptr);
    if (error != nullptr) {
      EXPECT_EQ(CFGetTypeID(error), CFErrorGetTypeID());
      EXPECT_EQ(Utf8(CFErrorGetDomain(error)), Utf8(kCFErrorDomainPOSIX));
      answer.errorCode = CFErrorGetCode(error);
      CFRelease(error);
    }
  }
  return answer;
}

// What the file system itself reports, read here without the platform's help; empty
// when it reports nothing or only zeros.
std::string RawFileSystemUUID(const fs::path &folder) {
  // O_DIRECTORY makes this fail on anything but a folder, which then counts as no UUID;
  // RawUUIDOfFile is the variant for files.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  struct fsuuid2 answer = {};
  const int result = ioctl(fd, FS_IOC_GETFSUUID, &answer);
  close(fd);
  if (result != 0 || answer.len != 16) return {};
  bool zero = true;
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Two hex digits and the terminating null.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", answer.uuid[i]);
    text += hex;
    // Dashes after bytes 3, 5, 7 and 9 cut the 32 digits into groups of 8, 4, 4, 4 and 12, the
    // grouping kMacForm expects.
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    zero = zero && answer.uuid[i] == 0;
  }
  return zero ? std::string() : text;
}

const std::regex kMacForm("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

TEST_F(VolumeUUIDTest, TheFileSystemsUUIDInTheMacsForm) {
  TempFolder onTmpfs(TmpfsFolder());
  const std::string raw = RawFileSystemUUID(onTmpfs.path());
  // The expected text is read before the platform is asked, so a kernel without the ioctl skips
  // the test instead of failing it.
  if (raw.empty()) GTEST_SKIP() << "this kernel's tmpfs reports no UUID";
  const fs::path file = onTmpfs.file("folder/file", "x");
  const Answer folder = UUIDOf(onTmpfs.path());
  ASSERT_TRUE(folder.available);
  EXPECT_TRUE(std::regex_match(folder.uuid, kMacForm)) << folder.uuid;
  EXPECT_EQ(folder.uuid, raw);
  // Every item of the volume, and a missing one in an existing folder (or deeper).
  for (const fs::path &item : {file, fs::path(onTmpfs / "folder"), fs::path(onTmpfs / "folder/missing"),
                               fs::path(onTmpfs / "no/such/place")}) {
    SCOPED_TRACE(item);
    const Answer answer = UUIDOf(item);
    EXPECT_TRUE(answer.available);
    EXPECT_EQ(answer.uuid, folder.uuid);
  }
}

// Two tmpfs file systems of the test's own, mounted in a mount namespace that only this process
// (which runs this one test) enters, so that no one else sees them; the superuser's to make.
class TwoTmpfs {
 public:
  TwoTmpfs() {
    char base[] = "/tmp/zkt_volume_uuid-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      problem_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    base_ = base;
    if (unshare(CLONE_NEWNS) != 0) {
      problem_ = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
      return;
    }
    // Must come before the tmpfs mounts: a new namespace copies the propagation type of its
    // mounts, and under a shared one the new mounts would spread back to the system's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    for (const char *name : {"one", "two"}) {
      const fs::path folder = base_ / name;
      fs::create_directory(folder);
      if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
        problem_ = "cannot mount a tmpfs on " + folder.string() + ": " + std::strerror(errno);
        return;
      }
      // Recorded only after the mount succeeded, so the destructor unmounts just what was mounted,
      // even if the second mount fails.
      mounted_.push_back(folder);
    }
  }
  ~TwoTmpfs() {
    // Unmounting comes before remove_all, which then finds only the empty mount points. MNT_DETACH
    // lets it succeed even while something still uses the file system.
    for (const fs::path &folder : mounted_) umount2(folder.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
  }
  TwoTmpfs(const TwoTmpfs &) = delete;
  TwoTmpfs &operator=(const TwoTmpfs &) = delete;
  // Why the file systems could not be had; empty when both are mounted.
  const std::string &problem() const { return problem_; }
  // Call one() and two() only when problem() is empty; otherwise at() may throw because a mount is
  // not there.
  const fs::path &one() const { return mounted_.at(0); }
  const fs::path &two() const { return mounted_.at(1); }

 private:
  fs::path base_;
  std::vector<fs::path> mounted_;
  std::string problem_;
};

// Expects two different, well-formed UUIDs, each equal to the ioctl's answer where there is one. A
// failed ASSERT leaves only this function, not the calling test.
void ExpectToldApart(const fs::path &one, const fs::path &two) {
  const Answer first = UUIDOf(one);
  const Answer second = UUIDOf(two);
  ASSERT_TRUE(first.available) << one;
  ASSERT_TRUE(second.available) << two;
  EXPECT_TRUE(std::regex_match(first.uuid, kMacForm)) << first.uuid;
  EXPECT_TRUE(std::regex_match(second.uuid, kMacForm)) << second.uuid;
  EXPECT_NE(first.uuid, second.uuid);
  for (const fs::path &folder : {one, two}) {
    const std::string raw = RawFileSystemUUID(folder);
    if (!raw.empty()) {
      EXPECT_EQ(UUIDOf(folder).uuid, raw) << folder;
    }
  }
}

TEST_F(VolumeUUIDTest, VolumesAreToldApartByDevice) {
  if (geteuid() == 0) {
    TwoTmpfs volumes;
    if (!volumes.problem().empty()) GTEST_SKIP() << volumes.problem();
    if (RawFileSystemUUID(volumes.one()).empty()) GTEST_SKIP() << "this kernel's tmpfs reports no UUID";
    ExpectToldApart(volumes.one(), volumes.two());
    return;
  }
  // Without the superuser, two existing file systems stand in for the mounted pair: a tmpfs and
  // the one holding the checkout. Both must have a UUID for the comparison to mean anything.
  TempFolder onTmpfs(TmpfsFolder());
  TempFolder inCheckout(CheckoutFolder());
  if (!UUIDOf(onTmpfs.path()).available || !UUIDOf(inCheckout.path()).available)
    GTEST_SKIP() << "the checkout's file system or the tmpfs has no UUID, and mounting two "
                    "file systems of the test's own needs the superuser";
  ExpectToldApart(onTmpfs.path(), inCheckout.path());
}

TEST_F(VolumeUUIDTest, NotAvailableWhereNoneCanBeHad) {
  // procfs has neither a UUID of its own nor a block device.
  const Answer proc = UUIDOf("/proc/self/status");
  EXPECT_FALSE(proc.available);
  EXPECT_EQ(proc.errorCode, ENODATA);

  // The error argument is optional: passing null must still give a plain false.
  Owned<CFURLRef> url = URLOf("/proc");
  CFTypeRef value = nullptr;
  EXPECT_FALSE(CFURLCopyResourcePropertyForKey(url.get(), kCFURLVolumeUUIDStringKey, &value, nullptr));
  EXPECT_EQ(value, nullptr);

  // Another key is not known.
  CFErrorRef error = nullptr;
  TempFolder dir;
  Owned<CFURLRef> folder = URLOf(dir.path());
  EXPECT_FALSE(CFURLCopyResourcePropertyForKey(folder.get(), CFSTR("NSURLNameKey"), &value, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(CFErrorGetCode(error), ENOTSUP);
  CFRelease(error);
}

TEST_F(VolumeUUIDTest, TheKeyCanBeTakenAway) {
  ASSERT_NE(&kCFURLVolumeUUIDStringKey, nullptr);
  ASSERT_NE(&CFURLCopyResourcePropertyForKey, nullptr);
  // Kept while the key is present, to show below that switching it back on restores the same
  // string object and not an equal copy.
  const CFStringRef key = kCFURLVolumeUUIDStringKey;
  ZKTPlatformSetVolumeUUIDKeyPresent(false);
  // Absence shows in the address of the key, not in its value, so code has to test the address
  // before it reads the key.
  EXPECT_EQ(&kCFURLVolumeUUIDStringKey, nullptr);
  ZKTPlatformSetVolumeUUIDKeyPresent(true);
  ASSERT_NE(&kCFURLVolumeUUIDStringKey, nullptr);
  EXPECT_EQ(kCFURLVolumeUUIDStringKey, key);
}

TEST_F(VolumeUUIDTest, QueriesAndURLsAreCounted) {
  ZKTPlatformResetURLCounts();
  TempFolder dir;
  {
    Owned<CFURLRef> url = URLOf(dir.path());
    // The count is of creations, not of living URLs: this URL is released at the end of the block,
    // yet the next creation brings the count to 2.
    EXPECT_EQ(ZKTPlatformURLCreateCount(), 1u);
    CFTypeRef value = nullptr;
    CFErrorRef error = nullptr;
    // Whether the temporary folder's file system has a UUID does not matter here; the query is
    // counted either way, and whichever object comes back is released.
    if (CFURLCopyResourcePropertyForKey(url.get(), kCFURLVolumeUUIDStringKey, &value, &error))
      CFRelease(value);
    if (error != nullptr) CFRelease(error);
    EXPECT_EQ(ZKTPlatformResourcePropertyQueryCount(), 1u);
  }
  const FSRef ref = RefOf(dir.path());
  Owned<CFURLRef> fromRef(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
  EXPECT_EQ(ZKTPlatformURLCreateCount(), 2u);
  ZKTPlatformResetURLCounts();
  EXPECT_EQ(ZKTPlatformURLCreateCount(), 0u);
  EXPECT_EQ(ZKTPlatformResourcePropertyQueryCount(), 0u);
}

}  // namespace

namespace {

// What the file system of a file reports, asked through the file itself.
std::string RawUUIDOfFile(const fs::path &file) {
  // Opened without O_DIRECTORY so that a bind-mounted file can be asked directly; its parent
  // folder would answer for a different file system.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct fsuuid2 answer = {};
  const int result = ioctl(fd, FS_IOC_GETFSUUID, &answer);
  close(fd);
  if (result != 0 || answer.len != 16) return {};
  std::string text;
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", answer.uuid[i]);
    text += hex;
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

}  // namespace

// A file of the tmpfs bind-mounted over a file of the checkout: the UUID is that of the file
// system the file lies on, as the ioctl on the file itself tells. The mount is made in a child
// process with a mount namespace of its own, so nothing outside it sees the mount.
TEST_F(VolumeUUIDTest, ABindMountedFileAnswersForItsOwnFileSystem) {
  TempFolder onTmpfs(TmpfsFolder());
  TempFolder inCheckout(CheckoutFolder());
  const fs::path source = onTmpfs.file("source", "tmpfs");
  const fs::path target = inCheckout.file("target", "checkout");
  if (RawFileSystemUUID(onTmpfs.path()).empty()) GTEST_SKIP() << "this kernel's tmpfs reports no UUID";
  // If both folders reported the same UUID, an answer for the target's folder could not be told
  // from one for the mounted file.
  ASSERT_NE(RawFileSystemUUID(inCheckout.path()), RawFileSystemUUID(onTmpfs.path()));
  const pid_t child = fork();
  if (child == 0) {
    // The child reports through its exit status alone: 77 for no mount, 0 for a match, 1 for a
    // mismatch. It leaves by _exit, so the destructors of the copied TempFolder objects do not
    // delete the parent's folders. The bind mount goes away with the child's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    const std::string raw = RawUUIDOfFile(target);
    const Answer answer = UUIDOf(target);
    _exit(!raw.empty() && raw == RawUUIDOfFile(source) && answer.available && answer.uuid == raw ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only if the child was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the UUID was not the bind-mounted file's own";
}

namespace {

// What a program prints, its last newline taken away.
std::string OutputOf(const std::string &command) {
  // Takes off every trailing newline and space, so "a \n\n" becomes "a". The result is empty both
  // when the shell cannot be started and when the command prints nothing.
  std::string text;
  FILE *output = popen(command.c_str(), "r");
  if (output == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, output) != nullptr) text += buffer;
  pclose(output);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Asking for the UUID of a bind-mounted file asks its file system through a folder of it: the
// file is never opened, so another process's write lease on it is not broken.
TEST_F(VolumeUUIDTest, ABindMountedFilesUUIDBreaksNoLease) {
  TempFolder scratch;
  // Declared after scratch so that it is destroyed first: the mounts below scratch are gone before
  // the folder is deleted.
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string source = scratch / "tmpfs";
  ASSERT_TRUE(mounts.Make("tmpfs", source, scratch / "work")) << mounts.reason();
  if (RawFileSystemUUID(source).empty()) GTEST_SKIP() << "this kernel's tmpfs reports no UUID";
  const std::string file = source + "/f";
  std::ofstream(file) << "leased";
  const std::string target = scratch.file("target", "");
  ASSERT_TRUE(mounts.Bind(file, target)) << mounts.reason();
  // The holder sends one byte through ready once it has tried for the lease; the parent ends the
  // holder by closing its end of done.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // The holder's own copy of the write end has to go, or its read on done would never see end of
    // file.
    close(done[1]);
    static volatile sig_atomic_t broken = 0;
    // The kernel sends SIGIO to a lease holder by default when another process's open conflicts
    // with the lease.
    signal(SIGIO, [](int) { broken = 1; });
    const int fd = open(file.c_str(), O_RDWR);
    // A write lease is granted only while nobody else has the file open; the stream that wrote it
    // was a temporary and is already closed.
    char byte = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'l' : 'x';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    // Blocks until the parent closes done, which keeps the lease in place for the whole query.
    while (read(done[0], &byte, 1) == 1) {
    }
    // Both signs must hold: no break signal came and the lease is still a write lease. _exit
    // matters here too, since the holder shares the parent's mount namespace and running the
    // destructors would unmount its file systems.
    _exit(!broken && fcntl(fd, F_GETLEASE) == F_WRLCK ? 0 : 1);
  }
  // With this copy closed, a holder that dies early makes the read below return 0 instead of
  // hanging.
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'l') << "no write lease could be had";
  const Answer answer = UUIDOf(target);
  EXPECT_TRUE(answer.available);
  // Opens the tmpfs folder, not the leased file, so the check itself leaves the lease alone.
  EXPECT_EQ(answer.uuid, RawFileSystemUUID(source));
  // This is what lets the holder finish, so it has to come before waitpid; in the other order both
  // processes would wait for each other.
  close(done[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write lease was broken";
}

// btrfs gives its items a subvolume's device, which is no block device: the UUID is still the
// file system's, as blkid reads it from the device the mount table names.
TEST_F(VolumeUUIDTest, OnBtrfsTheUUIDIsTheFileSystemsInEverySubvolume) {
  ZKT_SKIP_UNDER_EMULATION("the mount ID in statx, without which a subvolume's files show another device than its mount");
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string folder = scratch / "btrfs";
  if (!mounts.Make("btrfs", folder, scratch / "work")) GTEST_SKIP() << mounts.reason();
  // Files in the subvolume show another device number than those at the top, which is the case
  // under test.
  ASSERT_EQ(std::system(("btrfs -q subvolume create " + folder + "/sub >/dev/null").c_str()), 0);
  std::ofstream(folder + "/sub/f") << "x";
  std::ofstream(folder + "/top") << "x";
  const std::string device = OutputOf("findmnt -n -o SOURCE --target '" + folder + "'");
  // Probed afresh (-p): blkid's cache may hold what the loop device held for another test.
  std::string expected = OutputOf("blkid -p -o value -s UUID '" + device + "'");
  // blkid prints this UUID in lower case, while the platform's form is upper case. The cast keeps
  // toupper's argument in its valid range.
  for (char &c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Also stops the test when findmnt or blkid printed nothing, before an empty text is used as the
  // expected UUID.
  ASSERT_TRUE(std::regex_match(expected, kMacForm)) << "blkid gave " << expected << " for " << device;
  for (const std::string &item : std::vector<std::string>{folder, folder + "/top", folder + "/sub", folder + "/sub/f"}) {
    SCOPED_TRACE(item);
    const Answer answer = UUIDOf(item);
    EXPECT_TRUE(answer.available);
    EXPECT_EQ(answer.uuid, expected);
  }
}
