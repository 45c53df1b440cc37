// Volume sizes, fork tests and the volume UUID on real Linux volumes and files, compared with
// what the system itself reports, plus the platform's stand-in answers for exact numbers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "folderitem/volume_information.h"
#include "platform/cf_url.h"
#include "platform/linux_fsuuid.h"
#include "platform/forks.h"
#include "platform/volumes.h"
#include "platform/test_controls.h"
#include "tests/folderitem/folder_test_support.h"

#include "tests/support/emulation.h"

using zkthost::Failure;
using zkthost::Value;

namespace {

// The process's open descriptors.
int OpenDescriptors() {
  // The count includes the "." and ".." entries and the descriptor that opendir itself holds. That
  // surplus is the same in each call, so two counts can be compared with each other, but one count
  // is not the exact number of open descriptors.
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// A child process that holds a file open for writing until told to close it.
class Writer {
 public:
  explicit Writer(const std::string &path) {
    int toChild[2], fromChild[2];
    // When a pipe cannot be made the object stays inert: holding() is false and finish() returns
    // at once. That is why the tests assert holding() before they rely on the child.
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // There is no O_CREAT, so the file must exist before the Writer is made. The child reports
      // 'y' or 'n', then blocks in read until the parent's byte arrives, closes the file, and
      // sends a second byte that tells the parent the close has happened.
      int fd = open(path.c_str(), O_WRONLY);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!write(fromChild[1], &c, 1);
      (void)!read(toChild[0], &c, 1);
      if (fd >= 0) close(fd);
      (void)!write(fromChild[1], &c, 1);
      // _exit leaves without running the exit handlers or flushing the stdio buffers that fork
      // copied from the test program, so no test output appears twice.
      _exit(0);
    }
    // The parent gives up the child's ends. If it kept the write end of fromChild, a child that
    // died early would leave the read below waiting instead of ending with 0 bytes.
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    char c = 'n';
    // This read blocks until the child has tried its open, so once the constructor returns the
    // file is already held and the test needs no delay. A short read or an 'n' leaves holding_
    // false.
    holding_ = read(fromChild_, &c, 1) == 1 && c == 'y';
  }
  ~Writer() { finish(); }
  bool holding() const { return holding_; }
  // Tells the child to close the file and waits until it has.
  void finish() {
    // Makes a second call harmless: a test may call finish() itself and the destructor then calls
    // it again, by which time pid_ is -1.
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!write(toChild_, &c, 1);
    (void)!read(fromChild_, &c, 1);
    // Reaps the child so that no zombie remains. The two pipe ends are closed after it, which lets
    // a test find the same descriptor count as before the Writer was made.
    waitpid(pid_, nullptr, 0);
    close(toChild_);
    close(fromChild_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  bool holding_ = false;
};

// Copies the record out of the memory block the plug-in returned. A nil block or one of another
// size gives an all-zero FSSpec rather than a partly filled one.
FSSpec SpecOf(const Value &block) {
  FSSpec spec{};
  auto *record = static_cast<zkthost::MemoryBlockRecord *>(block.handle());
  if (record != nullptr && record->size == int32_t(sizeof spec)) memcpy(&spec, record->data, sizeof spec);
  return spec;
}

}  // namespace

// The UUID the file system of an item reports through the ioctl, in the Mac's form.
std::string IoctlUUID(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The failure texts are in parentheses so that they can never equal a real UUID; a comparison
  // then fails and shows the reason.
  if (fd < 0) return "(cannot open)";
  struct fsuuid2 answer = {};
  int result = ioctl(fd, FS_IOC_GETFSUUID, &answer);
  close(fd);
  // The kernel states the length of its identifier, and just the 16-byte form can be written out
  // as a UUID below.
  if (result != 0 || answer.len != 16) return "(no answer)";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", answer.uuid[i]);
    text += hex;
    // Dashes follow bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hexadecimal
    // digits.
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

class VolumeInformation : public FolderItemTest {
 protected:
  void TearDown() override {
    ZKTPlatformSetVolumeInfoStandIn(false, noErr, 0, 0);
    ZKTPlatformSetForkOpenStandIn(false, noErr);
    ZKTPlatformSetVolumeUUIDKeyPresent(true);
    FolderItemTest::TearDown();
  }
  int64_t size(const Value &it, const char *name) { return method(it, name).asInteger(); }
  TempFolder tree;
};

TEST_F(VolumeInformation, SizesAreWhatStatvfsGives) {
  TempFolder shm("/dev/shm");
  // This file is never created. The item must still find its volume through the folder that would
  // hold it, while on-checkout.txt in the other folder does exist.
  std::string onShm = shm / "missing-file";
  for (const std::string &path : {tree.file("on-checkout.txt"), onShm}) {
    SCOPED_TRACE(path);
    Value it = item(path);
    struct statvfs fs;
    // Asks about the parent folder, the path up to its last slash, because statvfs fails on a path
    // that does not exist.
    ASSERT_EQ(statvfs(path.substr(0, path.rfind('/')).c_str(), &fs), 0);
    // f_blocks counts units of f_frsize, not of f_bsize. Both factors are widened before
    // multiplying, so that a large volume does not overflow where long has 32 bits.
    int64_t total = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would include.
    int64_t free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    // Met for the first time, then known to the catalog (asked through the item just seen).
    EXPECT_EQ(size(it, "VolumeSizeZKT"), total);
    EXPECT_EQ(size(it, "VolumeSizeZKT"), total);
    EXPECT_EQ(size(it, "VolumeSizeKBZKT"), total >> 10);
    // Other writers may change the free space between the two looks.
    int64_t tolerance = 256 << 20;
    // The margin is 256 << 20 = 268435456 bytes, and the same margin shifted by 10, 262144, for
    // the count in units of 1024.
    EXPECT_NEAR(double(size(it, "VolumeFreeSizeZKT")), double(free), double(tolerance));
    EXPECT_NEAR(double(size(it, "VolumeFreeSizeKBZKT")), double(free >> 10), double(tolerance >> 10));
  }
}

TEST_F(VolumeInformation, ByteCountsAndTheirUnitsOf1024) {
  Value it = item(tree.path());
  struct Case {
    uint64_t bytes;
    int64_t kb;
  };
  // The units are rounded down: 1000000000 / 1024 is 976562.5 and gives 976562, and 1023 bytes
  // give 0. The first count divides evenly, 488386584 * 1024 = 500107862016, and is too large for
  // 32 bits.
  const Case cases[] = {{500107862016, 488386584}, {1000000000, 976562}, {1023, 0}, {1024, 1}, {0, 0}};
  for (const Case &c : cases) {
    ZKTPlatformSetVolumeInfoStandIn(true, noErr, c.bytes, c.bytes);
    EXPECT_EQ(size(it, "VolumeSizeZKT"), int64_t(c.bytes));
    EXPECT_EQ(size(it, "VolumeSizeKBZKT"), c.kb) << c.bytes;
    EXPECT_EQ(size(it, "VolumeFreeSizeZKT"), int64_t(c.bytes));
    EXPECT_EQ(size(it, "VolumeFreeSizeKBZKT"), c.kb) << c.bytes;
  }
  // Total and free differ here for the first time in this test; with equal counts, a method that
  // read the wrong one would still pass.
  ZKTPlatformSetVolumeInfoStandIn(true, noErr, 2048, 0);
  EXPECT_EQ(size(it, "VolumeSizeKBZKT"), 2);
  EXPECT_EQ(size(it, "VolumeFreeSizeKBZKT"), 0) << "the free count, not the total";
  ZKTPlatformSetVolumeInfoStandIn(true, ioErr, 0, 0);
  for (const char *name : {"VolumeSizeZKT", "VolumeSizeKBZKT", "VolumeFreeSizeZKT", "VolumeFreeSizeKBZKT"})
    EXPECT_EQ(size(it, name), -1) << name << ": the volume cannot be asked";
}

TEST_F(VolumeInformation, CountsThatAreNotPositiveKeepTheirValueInUnitsOf1024) {
  // A count of 2^63 bytes or more is negative as a signed value: the units of 1024 are then the
  // value itself, not the value shifted.
  Value it = item(tree.path());
  struct Case {
    uint64_t bytes;
    int64_t both;
  };
  // The first pattern is -1024 as a signed value. Shifting it right by 10 would give -1, which
  // callers would take for the failure answer, while the expected result is -1024 from all four
  // methods. The second is the lowest signed value and also comes back unchanged.
  const Case cases[] = {{0xFFFFFFFFFFFFFC00ull, -1024}, {0x8000000000000000ull, INT64_MIN}};
  for (const Case &c : cases) {
    ZKTPlatformSetVolumeInfoStandIn(true, noErr, c.bytes, c.bytes);
    for (const char *name : {"VolumeSizeZKT", "VolumeSizeKBZKT", "VolumeFreeSizeZKT", "VolumeFreeSizeKBZKT"})
      EXPECT_EQ(size(it, name), c.both) << name << " of " << c.bytes;
  }
}

TEST_F(VolumeInformation, WithoutAnFSSpecSizesAreMinusOneAndForksFalse) {
  std::string file = tree.file("f.txt");
  Value it = item(file);
  // The file is really held for writing, so a data fork test that got as far as opening it would
  // answer true. The false expected below therefore comes from the missing FSSpec and not from a
  // free file.
  Writer writer(file);
  ASSERT_TRUE(writer.holding());
  controls.fail(Failure::FSSpecFromFolderItem, 0, -1);
  for (const char *name : {"VolumeSizeZKT", "VolumeSizeKBZKT", "VolumeFreeSizeZKT", "VolumeFreeSizeKBZKT"})
    EXPECT_EQ(size(it, name), -1) << name;
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean());
  // Two levels of the path are missing here, unlike a missing file in an existing folder, whose
  // volume can still be found.
  EXPECT_EQ(size(item(tree / "no/such/thing"), "VolumeSizeZKT"), -1) << "no FSSpec for an item without a folder";
}

TEST_F(VolumeInformation, ANilItemRaisesForTheSizesAndTheDataFork) {
  // The functions are called directly because a method needs an item to be called on. With nil the
  // result is 0 beside the exception, not the -1 that a failed look gives.
  for (auto function : {GetVolumeSize, GetVolumeSizeKB, GetVolumeFree, GetVolumeFreeKB}) {
    EXPECT_EQ(function(nullptr), 0);
    Value e = host.takeException();
    EXPECT_EQ(e.className(), "NilObjectException");
    EXPECT_EQ(host.getProperty(e, "Message").result.bytes(), "folderitem is nil");
  }
  controls.fail(Failure::NewInstance, 0, 2);  // the exception's class, then RuntimeException
  EXPECT_EQ(GetVolumeSize(nullptr), 0) << "no exception object can be made; the result stays";
  EXPECT_TRUE(host.takeException().isNil());
  EXPECT_FALSE(FileDataForkOpenReadWrite(nullptr));
  Value e = host.takeException();
  EXPECT_EQ(e.className(), "NilObjectException");
  EXPECT_EQ(host.getProperty(e, "Message").result.bytes(), "folderitem is nil");

  // Clears the earlier calls from the counts, so that the single conversion expected below belongs
  // to the resource fork test alone.
  controls.resetCounts();
  EXPECT_FALSE(FileResourceForkOpenReadWrite(nullptr));
  EXPECT_TRUE(host.takeException().isNil()) << "the resource fork has no nil test of its own";
  EXPECT_EQ(controls.calls("REALFSSpecFromFolderItem"), 1) << "the host's conversion answers false";
  EXPECT_TRUE(getVolumeUUIDZKT(nullptr) == nullptr);
  EXPECT_TRUE(host.takeException().isNil());
}

TEST_F(VolumeInformation, TheDataForkOfAFileAnotherProcessWrites) {
  std::string file = tree.file("shared.txt", "data");
  Value it = item(file);
  // Taken before the first fork test; the same number afterwards shows that neither a free nor a
  // busy answer leaves a descriptor behind.
  int descriptors = OpenDescriptors();
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean()) << "nobody holds it";
  EXPECT_FALSE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean());
  EXPECT_EQ(ZKTPlatformOpenForkCount(), 0u) << "the test's own open was closed";
  EXPECT_EQ(OpenDescriptors(), descriptors);
  {
    Writer writer(file);
    ASSERT_TRUE(writer.holding());
    EXPECT_TRUE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean()) << "a child holds it for writing";
    // finish() returns after the child has confirmed its close, so the next look cannot race with
    // it.
    writer.finish();
    EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean()) << "the child has closed it";
  }
  EXPECT_EQ(ZKTPlatformOpenForkCount(), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(VolumeInformation, ForksThisProcessHolds) {
  std::string file = tree.file("mine.txt", "data");
  Value it = item(file);
  FSSpec spec = SpecOf(method(it, "FSSpecZKT"));
  SInt16 dataPath = 0, resourcePath = 0;
  // Here the holder is this same process, going through the File Manager, and not a child with a
  // plain descriptor. The item must count as open in this case too.
  ASSERT_EQ(FSpOpenDF(&spec, fsRdWrPerm, &dataPath), noErr);
  EXPECT_TRUE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean()) << "the other fork is free";
  ASSERT_EQ(FSpOpenRF(&spec, fsRdWrPerm, &resourcePath), noErr);
  EXPECT_TRUE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean());
  // Both forks are closed before either is asked about again, and the open count must then be back
  // at 0.
  FSClose(dataPath);
  FSClose(resourcePath);
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean());
  EXPECT_EQ(ZKTPlatformOpenForkCount(), 0u);
}

// The File Manager takes an item the host has only just looked at as seen; what was done to
// it since, even at once, still gives the answer a fresh look would (a record names an entry
// of a folder, so a file put in the other's place is the one opened).
TEST_F(VolumeInformation, AForkOpenedJustAfterItsRecordWasMadeSeesWhatHappenedSince) {
  struct Case {
    const char *change;
    OSErr expected;
  };
  // A lost file and a lost folder have different codes, fnfErr and dirNFErr. A link or a pipe
  // under the old name counts as no file at all, while another regular file there is opened.
  for (const Case &c : {Case{"nothing", noErr}, Case{"file removed", fnfErr}, Case{"folder removed", dirNFErr},
                        Case{"file replaced by a link", fnfErr}, Case{"file replaced by a pipe", fnfErr},
                        Case{"file replaced by another", noErr}}) {
    SCOPED_TRACE(c.change);
    // Each case works in a folder named after its change, so what one case removes or replaces
    // cannot affect the next.
    const std::string folder = tree / c.change;
    const std::string file = tree.file(std::string(c.change) + "/f.txt", "data");
    Value it = item(file);
    method(it, "FSSpecZKT");  // the catalog meets the item; the next record is made from a look
    const FSSpec spec = SpecOf(method(it, "FSSpecZKT"));
    const std::string change = c.change;
    if (change == "folder removed") {
      // The 2 is the folder and the one file in it, which confirms that the record's target really
      // existed until now.
      ASSERT_EQ(std::filesystem::remove_all(folder), 2u);
    } else if (change != "nothing") {
      // The name has to be free first, because symlink and mkfifo both fail when it already
      // exists.
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    if (change == "file replaced by a link") {
      // Nothing in this test creates "elsewhere", so the link leads nowhere.
      ASSERT_EQ(symlink((tree / "elsewhere").c_str(), file.c_str()), 0);
    } else if (change == "file replaced by a pipe") {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (change == "file replaced by another") {
      ASSERT_EQ(rename(tree.file("other.txt", "x").c_str(), file.c_str()), 0);
    }
    SInt16 refNum = 0;
    const OSErr err = FSpOpenDF(&spec, fsRdWrPerm | fsRdDenyPerm | fsWrDenyPerm, &refNum);
    EXPECT_EQ(err, c.expected);
    // A reference number exists just after a successful open. The count of 0 below then holds for
    // both outcomes: a refused open must leave nothing behind either.
    if (err == noErr) {
      EXPECT_EQ(FSClose(refNum), noErr);
    }
    EXPECT_EQ(ZKTPlatformOpenForkCount(), 0u);
  }
}

TEST_F(VolumeInformation, AMissingFileHasNoForkOpen) {
  int descriptors = OpenDescriptors();
  Value it = item(tree / "missing.txt");
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(item(tree.path()), "IsFileDataForkOpenReadWriteZKT").asBoolean()) << "a folder";
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(VolumeInformation, ExactlyTheThreeBusyCodesMeanOpenElsewhere) {
  Value it = item(tree.file("f.txt"));
  struct Case {
    OSErr result;
    bool open;
  };
  // Any other error means "not known to be open", including permErr, which also refuses the open
  // but says nothing of another user of the file.
  const Case cases[] = {{fBsyErr, true}, {opWrErr, true}, {afpAccessDenied, true}, {permErr, false},
                        {fnfErr, false}, {ioErr, false},  {tmfoErr, false},         {-48, false}};
  for (const Case &c : cases) {
    ZKTPlatformSetForkOpenStandIn(true, c.result);
    EXPECT_EQ(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean(), c.open) << c.result;
    EXPECT_EQ(method(it, "IsFileResourceForkOpenReadWriteZKT").asBoolean(), c.open) << c.result;
  }
}

TEST_F(VolumeInformation, ARunningProgramIsABusyFile) {
  if (access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no sleep program to run";
  std::string program = tree / "sleeper";
  // Runs a private copy, so the busy file belongs to this test and its state before and after the
  // run is known.
  ASSERT_EQ(system(("cp /bin/sleep '" + program + "'").c_str()), 0);
  Value it = item(program);
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), "sleeper", "60", nullptr);
    // Reached when execl fails. The child must not go on as a second copy of the test program.
    _exit(127);
  }
  std::string exe = "/proc/" + std::to_string(child) + "/exe";
  char target[4096];
  // Between fork and exec the child is still the test program and the copy is not yet busy. The
  // loop waits until /proc names the copy as the child's executable, for at most 2000 looks with a
  // millisecond's sleep between them, about two seconds.
  for (int i = 0; i < 2000; ++i) {
    // readlink does not terminate the text it writes, so the comparison uses the returned length.
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == program) break;
    usleep(1000);
  }
  // The data fork of a running program cannot be opened for writing (ETXTBSY): file busy.
  EXPECT_TRUE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
  kill(child, SIGKILL);
  int status = 0;
  // SIGKILL is merely sent by kill(). The file stops being busy once the process is gone, so the
  // last look has to come after this wait.
  waitpid(child, &status, 0);
  EXPECT_FALSE(method(it, "IsFileDataForkOpenReadWriteZKT").asBoolean());
}

TEST_F(VolumeInformation, TheVolumeUUID) {
  ZKT_SKIP_UNDER_EMULATION("the FS_IOC_GETFSUUID ioctl");
  // Taken before any UUID is asked for. The same count at the end covers the failing paths as well
  // as the successful ones.
  size_t liveObjects = ZKTPlatformLiveCFObjects();
  TempFolder shm("/dev/shm");
  std::string folder = shm.path();
  shm.file("a.txt");
  std::string uuid = method(item(folder + "/a.txt"), "VolumeUUIDZKT").bytes();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << "'" << uuid << "'";
  EXPECT_EQ(uuid, IoctlUUID(folder)) << "what the file system itself reports";
  EXPECT_EQ(method(item(folder), "VolumeUUIDZKT").bytes(), uuid) << "the same volume";
  EXPECT_EQ(method(item(folder + "/not-yet.txt"), "VolumeUUIDZKT").bytes(), uuid) << "a missing file's folder";
  EXPECT_EQ(method(item(folder + "/a.txt"), "VolumeUUIDZKT").encoding(), 0x08000100u);

  controls.fail(Failure::StringBuild);
  EXPECT_TRUE(method(item(folder), "VolumeUUIDZKT").isNil()) << "the string cannot be made";
  EXPECT_TRUE(method(item("/proc/version"), "VolumeUUIDZKT").isNil()) << "a file system without one";
  EXPECT_TRUE(method(item(folder + "/no/such/folder"), "VolumeUUIDZKT").isNil()) << "no URL for it";

  // With the key absent the method must give up before any work. The counts are reset after the
  // earlier calls, so the zeros below are about the one call that follows.
  ZKTPlatformSetVolumeUUIDKeyPresent(false);
  ZKTPlatformResetURLCounts();
  EXPECT_TRUE(method(item(folder + "/a.txt"), "VolumeUUIDZKT").isNil());
  EXPECT_EQ(ZKTPlatformURLCreateCount(), 0u) << "no URL is made without the key";
  EXPECT_EQ(ZKTPlatformResourcePropertyQueryCount(), 0u);
  ZKTPlatformSetVolumeUUIDKeyPresent(true);

  EXPECT_EQ(ZKTPlatformLiveCFObjects(), liveObjects) << "every URL, value and error was released";
}
