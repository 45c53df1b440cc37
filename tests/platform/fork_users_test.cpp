// The fork test's look at other processes on real file systems (made in a mount namespace of the
// test's own): what it answers, and that it never disturbs the file or anyone using it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "platform/forks.h"
#include "platform/test_controls.h"
#include "forks_test_support.h"
#include "platform_test_support.h"
#include "private_mounts.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;

using ForkUsersTest = ForkFixture;

// What another process does with the file while the test looks.
enum class Use { Nothing, Reader, Writer, ReadWriter, Mapping, ReadLease, WriteLease };

const char *NameOf(Use use) {
  switch (use) {
    case Use::Nothing: return "nothing";
    case Use::Reader: return "a reader";
    case Use::Writer: return "a writer";
    case Use::ReadWriter: return "a reader and writer";
    case Use::Mapping: return "a writable shared mapping";
    case Use::ReadLease: return "a read lease";
    case Use::WriteLease: return "a write lease";
  }
  return "?";
}

volatile sig_atomic_t gBreaks = 0;

// A child process that uses the file as told until it is destroyed, and then says whether any
// lease it held was broken (the kernel signals the holder when a break starts) or lost. With
// locksAround, it first takes and last takes flocks on that many files of folder, so that its
// lease stands in the middle of a lock table longer than a page.
class User {
 public:
  User(const std::string &path, Use use, int locksAround = 0, const std::string &folder = "") {
    int ready[2], command[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(command), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(command[1]);
      signal(SIGIO, [](int) { gBreaks = gBreaks + 1; });
      std::vector<int> locks;
      auto lockFiles = [&](const char *prefix) {
        for (int i = 0; i < locksAround; ++i) {
          const int fd = open((folder + "/" + prefix + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
          if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(20);
          locks.push_back(fd);
        }
      };
      lockFiles("before-");
      const int flags = use == Use::Writer ? O_WRONLY : use == Use::ReadWriter || use == Use::Mapping ? O_RDWR
                                                    : use == Use::WriteLease ? O_RDWR : O_RDONLY;
      int fd = use == Use::Nothing ? -2 : open(path.c_str(), flags);
      bool ok = fd != -1;
      if (ok && use == Use::Mapping) {
        ok = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
        close(fd);  // only the mapping writes
      }
      if (ok && (use == Use::ReadLease || use == Use::WriteLease))
        ok = fcntl(fd, F_SETLEASE, use == Use::ReadLease ? F_RDLCK : F_WRLCK) == 0;
      lockFiles("after-");
      char byte = ok ? 'o' : 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      while (read(command[0], &byte, 1) == 1) {
      }
      const bool leased = use == Use::ReadLease || use == Use::WriteLease;
      const bool kept = !leased || fcntl(fd, F_GETLEASE) == (use == Use::ReadLease ? F_RDLCK : F_WRLCK);
      _exit(gBreaks == 0 && kept ? 0 : 1);
    }
    close(ready[1]);
    close(command[0]);
    ready_ = ready[0];
    command_ = command[1];
    char byte = 0;
    EXPECT_EQ(read(ready_, &byte, 1), 1);
    ready_to_look_ = byte == 'o';
  }
  // Ends the child; true when its lease, if any, was never broken.
  bool Finish() {
    if (pid_ < 0) return false;
    close(command_);
    close(ready_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~User() {
    if (pid_ >= 0) Finish();
  }
  User(const User &) = delete;
  User &operator=(const User &) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child uses the file as told.
  bool ready() const { return ready_to_look_; }

 private:
  bool ready_to_look_ = false;
  pid_t pid_ = -1;
  int ready_ = -1, command_ = -1;
};

// Whether lsof reports a descriptor of process pid open on the file for writing (the access
// column's w or u); -1 when lsof cannot be run.
int LsofSeesWriter(pid_t pid, const std::string &path) {
  const std::string command = "lsof -w -n -a -p " + std::to_string(pid) + " -F a -- '" + path + "' 2>/dev/null";
  FILE *output = popen(command.c_str(), "r");
  if (output == nullptr) return -1;
  char line[256];
  bool writer = false, any = false;
  while (std::fgets(line, sizeof line, output) != nullptr) {
    any = true;
    if (line[0] == 'a' && (line[1] == 'w' || line[1] == 'u')) writer = true;
  }
  const int status = pclose(output);
  // lsof exits with 1 when it found nothing to list.
  if (!any && !(WIFEXITED(status) && WEXITSTATUS(status) <= 1)) return -1;
  return writer ? 1 : 0;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Place {
  std::string kind;  // the file system made for the test; "bind" is a tmpfs file bind-mounted elsewhere
};

// The answers on each file system, for each use by another process; a descriptor's answer is
// also lsof's.
TEST_F(ForkUsersTest, AnswersOnEachFileSystemAgreeWithWhatTheOtherProcessDoes) {
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  struct Case {
    Use use;
    OSErr expected;
  };
  const Case cases[] = {{Use::Nothing, noErr},        {Use::Reader, noErr},       {Use::Writer, opWrErr},
                        {Use::ReadWriter, opWrErr},   {Use::Mapping, opWrErr},    {Use::ReadLease, permErr},
                        {Use::WriteLease, opWrErr}};
  std::vector<std::string> unavailable;
  for (const char *kind : {"tmpfs", "overlay", "bind", "ext4", "xfs", "btrfs"}) {
    if (zkt::test::LeftOutUnderEmulation(kind)) continue;
    SCOPED_TRACE(kind);
    const std::string folder = scratch / ("mnt-" + std::string(kind));
    const std::string work = scratch / ("work-" + std::string(kind));
    std::string tested, held;
    if (std::string(kind) == "bind") {
      // The other process holds the file by its own path, the test names it through the bind mount.
      if (!mounts.Make("tmpfs", folder, work)) {
        unavailable.push_back(std::string(kind) + ": " + mounts.reason());
        continue;
      }
      held = folder + "/f";
      std::ofstream(held) << std::string(8192, 'b');
      fs::create_directories(work);
      tested = work + "/bound";
      std::ofstream(tested) << "";
      ASSERT_TRUE(mounts.Bind(held, tested)) << mounts.reason();
    } else {
      if (!mounts.Make(kind, folder, work)) {
        unavailable.push_back(std::string(kind) + ": " + mounts.reason());
        continue;
      }
      // On the overlay the file is written through it, into the upper layer: a lower file would be
      // copied up by the other process's first open for writing, and the catalog does not follow
      // a file to its copy (OnAnOverlayTheLowerFileIsNotCopiedUp has the lower file).
      held = tested = folder + "/f";
      std::ofstream(tested) << std::string(8192, 'f');
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(NameOf(c.use));
      const FSSpec spec = SpecOfPath(tested);
      User user(held, c.use);
      ASSERT_TRUE(user.ready()) << "the other process could not set itself up";
      EXPECT_EQ(TryExclusive(spec), c.expected);
      // The mappings also as older kernels show them: as text.
      ZKTPlatformSetMappingQueriesEnabled(false);
      EXPECT_EQ(TryExclusive(spec), c.expected) << "from the text of the mappings";
      ZKTPlatformSetMappingQueriesEnabled(true);
      if (c.use == Use::Reader || c.use == Use::Writer || c.use == Use::ReadWriter) {
        const int lsof = LsofSeesWriter(user.pid(), held);
        if (lsof >= 0) {
          EXPECT_EQ(lsof == 1, c.expected == opWrErr) << "lsof disagrees";
        } else {
          ADD_FAILURE() << "lsof could not be run";
        }
      }
      EXPECT_TRUE(user.Finish()) << "the other process's lease was broken";
    }
  }
  // Each file system this machine cannot make is named; none at all made is a skip.
  if (unavailable.size() == 6) GTEST_SKIP() << "no file system could be made: " << unavailable.front();
  for (const std::string &reason : unavailable) ADD_FAILURE() << "not made: " << reason;
}

// btrfs gives the first file of each subvolume the same inode number, and the lease table and
// the mappings name both by the file system's one device: each answer is about its own file.
TEST_F(ForkUsersTest, OnBtrfsAFileOfAnotherSubvolumeWithTheSameInodeIsAnotherFile) {
  ZKT_SKIP_UNDER_EMULATION("the mount ID in statx, without which a subvolume's files show another device than its mount");
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string folder = scratch / "btrfs";
  if (!mounts.Make("btrfs", folder, scratch / "work")) GTEST_SKIP() << mounts.reason();
  for (const char *subvolume : {"one", "two"}) {
    ASSERT_EQ(std::system(("btrfs -q subvolume create " + folder + "/" + subvolume + " >/dev/null").c_str()), 0);
    std::ofstream(folder + "/" + subvolume + "/f") << std::string(8192, 's');
  }
  const std::string one = folder + "/one/f", two = folder + "/two/f";
  struct stat a, b;
  ASSERT_EQ(stat(one.c_str(), &a), 0);
  ASSERT_EQ(stat(two.c_str(), &b), 0);
  ASSERT_EQ(a.st_ino, b.st_ino) << "the case needs the same inode number in both subvolumes";
  ASSERT_NE(a.st_dev, b.st_dev);
  for (Use use : {Use::Writer, Use::Mapping, Use::WriteLease, Use::ReadLease}) {
    SCOPED_TRACE(NameOf(use));
    User user(one, use);
    ASSERT_TRUE(user.ready());
    for (bool queries : {true, false}) {
      SCOPED_TRACE(queries ? "mappings by query" : "mappings as text");
      ZKTPlatformSetMappingQueriesEnabled(queries);
      EXPECT_EQ(TryExclusive(SpecOfPath(one)), use == Use::ReadLease ? permErr : opWrErr);
      EXPECT_EQ(TryExclusive(SpecOfPath(two)), noErr);
    }
    ZKTPlatformSetMappingQueriesEnabled(true);
    EXPECT_TRUE(user.Finish());
  }
}

// /proc/locks gives at most a page per read; the leases after the first page are seen too.
TEST_F(ForkUsersTest, ALeaseBeyondTheFirstPageOfTheLockTableIsSeenAndNotBroken) {
  for (const std::string &base : {TmpfsFolder().string(), CheckoutFolder().string()}) {
    SCOPED_TRACE(base);
    TempFolder dir(base);
    const std::string file = dir.file("leased", std::string(4096, 'l'));
    const FSSpec spec = SpecOfPath(file);
    for (Use use : {Use::ReadLease, Use::WriteLease}) {
      SCOPED_TRACE(NameOf(use));
      User user(file, use, 120, dir.path());
      ASSERT_TRUE(user.ready());
      ASSERT_GT(Slurp("/proc/locks").size(), 8192u) << "the lock table is not long enough for the case";
      EXPECT_EQ(TryExclusive(spec), use == Use::ReadLease ? permErr : opWrErr);
      SInt16 refNum = 0;
      EXPECT_EQ(FSpOpenDF(&spec, fsRdPerm, &refNum), use == Use::ReadLease ? noErr : opWrErr);
      if (use == Use::ReadLease) {
        EXPECT_EQ(FSClose(refNum), noErr);
      }
      EXPECT_TRUE(user.Finish()) << "the lease was broken";
    }
  }
}

// A process that takes a lease and gives it back about every 60 µs, counting the breaks it is
// told of; the fork test, asked again and again meanwhile, breaks none.
TEST_F(ForkUsersTest, ALeaseTakenAndGivenBackEvery60MicrosecondsIsNeverBroken) {
  // The file lies where no process but the test's own can reach it, a file system mounted in
  // the test's own namespace, so that only the fork test could break a lease; where none can be
  // made, in the build tree.
  TempFolder scratch;
  PrivateMounts mounts;
  const std::string privateFolder = scratch / "ext4";
  const bool isPrivate = mounts.available() && mounts.Make("ext4", privateFolder, scratch / "work");
  if (!isPrivate) std::cout << "the lease cycles on a shared file system: " << mounts.reason() << "\n";
  TempFolder dir(isPrivate ? privateFolder : CheckoutFolder().string());
  const std::string file = dir.file("cycled", "data");
  const FSSpec spec = SpecOfPath(file);
  for (int type : {F_RDLCK, F_WRLCK}) {
    SCOPED_TRACE(type == F_RDLCK ? "read lease" : "write lease");
    int ready[2], stop[2], result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGIO, [](int) { gBreaks = gBreaks + 1; });
      const int fd = open(file.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      char byte = fd >= 0 ? 'o' : 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      long taken = 0, failed = 0;
      while (read(stop[0], &byte, 1) != 1) {
        if (fcntl(fd, F_SETLEASE, type) == 0) {
          ++taken;
          usleep(30);
          fcntl(fd, F_SETLEASE, F_UNLCK);
        } else {
          ++failed;
        }
        usleep(30);
      }
      const long answer[3] = {gBreaks, taken, failed};
      if (write(result[1], answer, sizeof answer) != sizeof answer) _exit(2);
      _exit(0);
    }
    close(ready[1]);
    close(result[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'o');
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
      const OSErr status = TryExclusive(spec);
      ASSERT_TRUE(status == noErr || status == permErr || status == opWrErr) << status;
      refused += status != noErr;
    }
    byte = 's';
    ASSERT_EQ(write(stop[1], &byte, 1), 1);
    long answer[3] = {-1, 0, 0};
    ASSERT_EQ(read(result[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], stop[0], stop[1], result[0]}) close(fd);
    EXPECT_GT(answer[1], 100) << "the other process hardly held its lease";
    EXPECT_EQ(answer[0], 0) << "leases broken; " << refused << " of 3000 fork tests saw one";
  }
}

// Neither the file nor its folder hears of the fork test: an O_PATH descriptor and the looks
// at /proc make no inotify event.
TEST_F(ForkUsersTest, NoInotifyEventReachesTheFile) {
  TempFolder dir;
  const std::string file = dir.file("watched", "data");
  const FSSpec spec = SpecOfPath(file);
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(inotify_add_watch(watcher, file.c_str(), IN_ALL_EVENTS), 0);
  ASSERT_GE(inotify_add_watch(watcher, dir.path().c_str(), IN_ALL_EVENTS), 0);
  {
    User writer(file, Use::Writer);  // its own open is heard; drain it below
    ASSERT_TRUE(writer.ready());
    char events[4096];
    while (read(watcher, events, sizeof events) > 0) {
    }
    for (SInt8 permission : {SInt8(fsRdPerm), SInt8(fsWrPerm), SInt8(fsRdWrPerm), SInt8(fsRdWrShPerm), kExclusive,
                             SInt8(fsCurPerm | fsWrDenyPerm)}) {
      SInt16 refNum = 0;
      if (FSpOpenDF(&spec, permission, &refNum) == noErr) {
        EXPECT_EQ(FSClose(refNum), noErr);
      }
    }
    const ssize_t got = read(watcher, events, sizeof events);
    EXPECT_LT(got, 0) << "an event reached the file or its folder";
    EXPECT_TRUE(writer.Finish());
  }
  close(watcher);
}

// Another process runs the file as a program again and again while the fork test asks about it,
// alone and beside a reader of the file: none of its execs fails as busy (ETXTBSY).
TEST_F(ForkUsersTest, AnotherProcessesExecOfTheFileIsNeverBusy) {
  if (!fs::exists("/bin/true")) GTEST_SKIP() << "no true program to run";
  TempFolder dir;
  const std::string program = dir / "runner";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  const FSSpec spec = SpecOfPath(program);
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "beside a reader" : "alone");
    const int reader = withReader ? open(program.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    if (child == 0) {
      int busy = 0;
      for (int i = 0; i < 200; ++i) {
        const pid_t run = fork();
        if (run == 0) {
          execl(program.c_str(), "runner", nullptr);
          _exit(errno == ETXTBSY ? 99 : 98);
        }
        int status = 0;
        waitpid(run, &status, 0);
        busy += WIFEXITED(status) && WEXITSTATUS(status) == 99;
      }
      if (write(result[1], &busy, sizeof busy) != sizeof busy) _exit(2);
      _exit(0);
    }
    close(result[1]);
    fcntl(result[0], F_SETFL, O_NONBLOCK);
    int busy = -1;
    int tests = 0;
    while (read(result[0], &busy, sizeof busy) != sizeof busy) {
      const OSErr status = TryExclusive(spec);
      ASSERT_TRUE(status == noErr || status == fBsyErr) << status;
      ++tests;
    }
    waitpid(child, nullptr, 0);
    close(result[0]);
    if (reader >= 0) close(reader);
    EXPECT_GT(tests, 0);
    EXPECT_EQ(busy, 0) << "execs failed as busy during " << tests << " fork tests";
  }
}

// A pipe put in the file's place just after its record was made is refused without being
// opened: a reader blocked on it stays blocked.
TEST_F(ForkUsersTest, APipePutInTheFilesPlaceIsNotOpened) {
  TempFolder dir;
  const std::string file = dir.file("f", "data");
  RefOf(file);  // the catalog knows the path: the next record is made from one look
  FSSpec spec;
  ASSERT_EQ(ZKTPlatformKnownPathMakeFSSpec(Bytes(file), &spec), noErr);
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  int opened[2];
  ASSERT_EQ(pipe(opened), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    const int fd = open(file.c_str(), O_RDONLY);  // blocks until a writer opens the pipe
    const char byte = fd >= 0 ? 'w' : 'x';
    if (write(opened[1], &byte, 1) != 1) _exit(2);
    _exit(0);
  }
  close(opened[1]);
  usleep(20000);  // let the reader reach its open
  for (SInt8 permission : {kExclusive, SInt8(fsRdWrPerm), SInt8(fsWrPerm)}) {
    SInt16 refNum = 0;
    EXPECT_EQ(FSpOpenDF(&spec, permission, &refNum), fnfErr);
  }
  pollfd woken{opened[0], POLLIN, 0};
  EXPECT_EQ(poll(&woken, 1, 100), 0) << "the pipe's reader was woken";
  // Let the reader go.
  const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  char byte = 0;
  EXPECT_EQ(read(opened[0], &byte, 1), 1);
  if (writer >= 0) close(writer);
  close(opened[0]);
  waitpid(reader, nullptr, 0);
}

// On an overlay the fork test copies nothing up, and a record made before still names the file.
TEST_F(ForkUsersTest, OnAnOverlayTheLowerFileIsNotCopiedUp) {
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string folder = scratch / "overlay", work = scratch / "work";
  if (!mounts.Make("overlay", folder, work)) GTEST_SKIP() << mounts.reason();
  std::ofstream(work + "/lower/f") << std::string(1 << 20, 'o');
  const FSRef before = RefOf(folder + "/f");
  const FSSpec spec = SpecOf(before);
  for (SInt8 permission : {kExclusive, SInt8(fsRdWrPerm), SInt8(fsWrPerm), SInt8(fsRdWrShPerm)}) {
    SInt16 refNum = 0;
    ASSERT_EQ(FSpOpenDF(&spec, permission, &refNum), noErr);
    EXPECT_EQ(FSClose(refNum), noErr);
  }
  std::error_code error;
  EXPECT_FALSE(fs::exists(work + "/upper/data/f", error)) << "the file was copied up";
  EXPECT_EQ(PathOfRef(before), folder + "/f");
}

}  // namespace
