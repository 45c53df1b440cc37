#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "file_test_support.h"
#include "platform/forks.h"
#include "platform/test_controls.h"
#include "forks_test_support.h"
#include "platform_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;

using ForksTest = ForkFixture;

// A spec for a name that does not exist in an existing folder.
FSSpec MissingSpec(const fs::path &folder, const std::string &name) {
  const FSCatalogInfo info = InfoOf(RefOf(folder));
  unsigned char pascal[64];
  pascal[0] = static_cast<unsigned char>(name.size());
  std::memcpy(pascal + 1, name.data(), name.size());
  FSSpec spec;
  EXPECT_EQ(FSMakeFSSpec(info.volume, static_cast<SInt32>(info.nodeID), pascal, &spec), fnfErr);
  return spec;
}

// Another process that holds a file open with the given flags until told to close it.
class ChildHolding {
 public:
  ChildHolding(const fs::path &path, int flags) {
    int ready[2], command[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(command), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(command[1]);
      int fd = open(path.c_str(), flags | O_CLOEXEC);
      char byte = fd >= 0 ? 'o' : 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      if (read(command[0], &byte, 1) == 1 && fd >= 0) close(fd);  // 'c': close
      byte = 'c';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      while (read(command[0], &byte, 1) == 1) {  // until the end of the pipe: exit
      }
      _exit(0);
    }
    close(ready[1]);
    close(command[0]);
    ready_ = ready[0];
    command_ = command[1];
    char byte = 0;
    EXPECT_EQ(read(ready_, &byte, 1), 1);
    EXPECT_EQ(byte, 'o') << "the child could not open " << path;
  }
  ~ChildHolding() {
    close(command_);
    close(ready_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ChildHolding(const ChildHolding &) = delete;
  ChildHolding &operator=(const ChildHolding &) = delete;

  // Returns once the child has closed the file; the child lives on.
  void Close() {
    const char byte = 'c';
    EXPECT_EQ(write(command_, &byte, 1), 1);
    char answer = 0;
    EXPECT_EQ(read(ready_, &answer, 1), 1);
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int command_ = -1;
};

TEST_F(ForksTest, AFileNobodyHoldsOpensAndCloses) {
  TempFolder onTmpfs(TmpfsFolder().string());
  TempFolder inCheckout(CheckoutFolder().string());
  for (const std::string &file : {onTmpfs.file("file", "data"), inCheckout.file("file", "data")}) {
    SCOPED_TRACE(file);
    const FSSpec spec = SpecOfPath(file);
    SInt16 data = 0, resource = 0;
    ASSERT_EQ(FSpOpenDF(&spec, kExclusive, &data), noErr);
    EXPECT_GT(data, 0);
    // Holding the path takes no lease: a writer that would have to break one is refused at once.
    const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0) << std::strerror(errno);
    if (writer >= 0) close(writer);
    ASSERT_EQ(FSpOpenRF(&spec, kExclusive, &resource), noErr);  // another fork
    EXPECT_NE(resource, data);
    EXPECT_EQ(ZKTPlatformOpenForkCount(), 2u);
    EXPECT_EQ(FSClose(data), noErr);
    EXPECT_EQ(FSClose(resource), noErr);
    EXPECT_EQ(FSClose(data), rfNumErr);
  }
}

TEST_F(ForksTest, ASecondExclusiveOpenInThisProcessIsRefused) {
  TempFolder dir;
  const FSSpec spec = SpecOfPath(dir.file("file", "data"));
  for (auto open : {&FSpOpenDF, &FSpOpenRF}) {
    SInt16 first = 0, second = 0;
    ASSERT_EQ(open(&spec, kExclusive, &first), noErr);
    EXPECT_EQ(open(&spec, kExclusive, &second), opWrErr);
    EXPECT_EQ(open(&spec, fsRdPerm, &second), opWrErr);
    EXPECT_EQ(FSClose(first), noErr);
    ASSERT_EQ(open(&spec, kExclusive, &second), noErr);
    EXPECT_EQ(FSClose(second), noErr);
  }
}

TEST_F(ForksTest, PermissionsAndDenyModesWithinTheProcess) {
  TempFolder dir;
  const FSSpec spec = SpecOfPath(dir.file("file", "data"));
  struct Case {
    SInt8 held;
    SInt8 wanted;
    OSErr status;
  };
  for (const Case &c : {Case{fsRdPerm, fsRdPerm, noErr}, Case{fsRdPerm, fsRdWrPerm, noErr},
                        Case{fsRdPerm, kExclusive, permErr},     // it would deny the reader
                        Case{fsRdPerm | fsWrDenyPerm, fsWrPerm, permErr},
                        Case{fsRdWrPerm, fsRdPerm, noErr}, Case{fsRdWrPerm, fsRdWrPerm, opWrErr},
                        Case{fsWrPerm, fsWrPerm, opWrErr},
                        Case{fsRdWrShPerm, fsRdWrShPerm, noErr},
                        Case{fsRdWrShPerm, fsRdWrPerm, opWrErr},
                        Case{kExclusive, fsRdPerm, opWrErr},
                        Case{fsRdPerm | fsRdDenyPerm, fsRdPerm, permErr}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.held) << " then " << int(c.wanted));
    SInt16 held = 0, wanted = 0;
    ASSERT_EQ(FSpOpenDF(&spec, c.held, &held), noErr);
    EXPECT_EQ(FSpOpenDF(&spec, c.wanted, &wanted), c.status);
    if (c.status == noErr) {
      EXPECT_EQ(FSClose(wanted), noErr);
    }
    EXPECT_EQ(FSClose(held), noErr);
  }
}

TEST_F(ForksTest, AWriterInAnotherProcessIsSeen) {
  TempFolder onTmpfs(TmpfsFolder().string());
  TempFolder inCheckout(CheckoutFolder().string());
  for (const std::string &file : {onTmpfs.file("file", "data"), inCheckout.file("file", "data")}) {
    {
      SCOPED_TRACE(file);
      const FSSpec spec = SpecOfPath(file);
      EXPECT_EQ(TryExclusive(spec), noErr);
      {
        ChildHolding writer(file, O_WRONLY);
        EXPECT_EQ(TryExclusive(spec), opWrErr);
        SInt16 refNum = 0;
        EXPECT_EQ(FSpOpenDF(&spec, fsRdPerm, &refNum), noErr);  // a reader that denies nothing
        EXPECT_EQ(FSClose(refNum), noErr);
        EXPECT_EQ(FSpOpenDF(&spec, fsRdWrShPerm, &refNum), noErr);  // a shared writer
        EXPECT_EQ(FSClose(refNum), noErr);
        EXPECT_EQ(FSpOpenRF(&spec, kExclusive, &refNum), noErr);  // no resource fork elsewhere
        EXPECT_EQ(FSClose(refNum), noErr);
        writer.Close();
        EXPECT_EQ(TryExclusive(spec), noErr);
      }
      {
        ChildHolding readWriter(file, O_RDWR);
        EXPECT_EQ(TryExclusive(spec), opWrErr);
      }
      {
        ChildHolding reader(file, O_RDONLY);  // only writers are seen across processes
        EXPECT_EQ(TryExclusive(spec), noErr);
      }
      EXPECT_EQ(TryExclusive(spec), noErr);
    }
  }
}

// A process without privilege (not the file's owner, no capabilities) sees the writers among
// the processes it may inspect: those of its own user.
TEST_F(ForksTest, WithoutPrivilegeTheWritersOfProcessesOfTheSameUserAreSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as the superuser to become another user";
  constexpr uid_t kNobody = 65534;
  TempFolder dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string file = dir.file("file", "data");  // owned by the superuser
  fs::permissions(file, fs::perms::all);
  const FSSpec spec = SpecOfPath(file);

  // In a child become nobody: hold the file open for writing or not, and try the open.
  auto exclusiveOpenAsNobody = [&](bool holdWriter) -> OSErr {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
      // Changing identity made the process undumpable, which hides its descriptors even
      // from its own user; an ordinary process of that user is dumpable.
      prctl(PR_SET_DUMPABLE, 1);
      int writer = -1;
      pid_t holder = -1;
      int ready[2];
      if (holdWriter) {
        if (pipe(ready) != 0) _exit(101);
        holder = fork();
        if (holder == 0) {  // the writer: another process of the same user
          writer = open(file.c_str(), O_WRONLY);
          char byte = writer >= 0 ? 'o' : 'x';
          if (write(ready[1], &byte, 1) != 1) _exit(1);
          pause();
          _exit(0);
        }
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1 || byte != 'o') _exit(102);
      }
      SInt16 refNum = 0;
      const OSErr status = FSpOpenDF(&spec, kExclusive, &refNum);
      if (status == noErr) FSClose(refNum);
      if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
      }
      _exit(status == noErr ? 0 : status == opWrErr ? 1 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return ioErr;
    switch (WEXITSTATUS(status)) {
      case 0: return noErr;
      case 1: return opWrErr;
      default: ADD_FAILURE() << "child ended with " << WEXITSTATUS(status); return ioErr;
    }
  };
  EXPECT_EQ(exclusiveOpenAsNobody(false), noErr);
  EXPECT_EQ(exclusiveOpenAsNobody(true), opWrErr);
}

TEST_F(ForksTest, AWriterOfThisProcessOutsideTheFileManagerIsSeen) {
  TempFolder dir;
  const std::string file = dir.file("file", "data");
  const FSSpec spec = SpecOfPath(file);
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(TryExclusive(spec), opWrErr);
  close(fd);
  EXPECT_EQ(TryExclusive(spec), noErr);
}

TEST_F(ForksTest, WhatCannotBeOpened) {
  TempFolder dir;
  const std::string file = dir.file("file", "data");
  const FSSpec spec = SpecOfPath(file);
  const FSSpec missing = MissingSpec(dir.path(), "missing");
  const FSSpec folder = SpecOfPath(dir.path());
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const FSSpec pipe = SpecOfPath(dir / "pipe");  // its open for writing would wait for a reader
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
  const FSSpec linkToPipe = SpecOfPath(dir / "link-to-pipe");
  fs::create_symlink(file, dir / "link-to-file");
  FSRef linkRef;
  ASSERT_EQ(FSPathMakeRefWithOptions(Bytes(dir / "link-to-file"),
                                     kFSPathMakeRefDoNotFollowLeafSymlink, &linkRef, nullptr),
            noErr);
  const FSSpec linkToFile = SpecOf(linkRef);
  FSSpec unknownVolume = spec;
  unknownVolume.vRefNum = -9;
  struct Case {
    const FSSpec *spec;
    SInt8 permission;
    OSErr status;
  };
  for (auto open : {&FSpOpenDF, &FSpOpenRF}) {
    for (const Case &c : {Case{&missing, kExclusive, fnfErr}, Case{&folder, kExclusive, fnfErr},
                          Case{&pipe, fsWrPerm, fnfErr}, Case{&linkToPipe, fsWrPerm, fnfErr},
                          Case{&unknownVolume, kExclusive, nsvErr}, Case{nullptr, kExclusive, paramErr},
                          Case{&spec, 0x05, paramErr}, Case{&spec, SInt8(0x43), paramErr}}) {
      SCOPED_TRACE(c.status);
      SInt16 refNum = 77;
      EXPECT_EQ(open(c.spec, c.permission, &refNum), c.status);
      EXPECT_EQ(refNum, 77);
    }
    EXPECT_EQ(open(&spec, kExclusive, nullptr), paramErr);
    // A link to a file opens the file: one fork, whichever way it is named.
    SInt16 viaLink = 0, direct = 0;
    ASSERT_EQ(open(&linkToFile, kExclusive, &viaLink), noErr);
    EXPECT_EQ(open(&spec, kExclusive, &direct), opWrErr);
    EXPECT_EQ(FSClose(viaLink), noErr);
  }
  // The file went away after its FSSpec was made.
  fs::remove(file);
  SInt16 refNum = 0;
  EXPECT_EQ(FSpOpenDF(&spec, kExclusive, &refNum), fnfErr);
  EXPECT_EQ(FSClose(0), rfNumErr);
  EXPECT_EQ(FSClose(-1), rfNumErr);
}

TEST_F(ForksTest, ReadOnlyAccessToAFileThatMayNotBeWritten) {
  TempFolder dir;
  const std::string file = dir.file("file", "data");
  fs::permissions(file, fs::perms::owner_read);
  const FSSpec spec = SpecOfPath(file);
  SInt16 refNum = 0;
  ASSERT_EQ(FSpOpenDF(&spec, fsRdPerm | fsWrDenyPerm, &refNum), noErr);
  EXPECT_EQ(FSClose(refNum), noErr);
  if (geteuid() != 0) {  // the superuser may write anyway
    EXPECT_EQ(FSpOpenDF(&spec, kExclusive, &refNum), permErr);
    EXPECT_EQ(FSpOpenRF(&spec, kExclusive, &refNum), permErr);
  }
}

}  // namespace

namespace {

// Another process that holds a read lease on a file and reports whether the lease is still
// whole: no break was started on it (the kernel would signal it) and it is still held.
class LeaseHolder {
 public:
  explicit LeaseHolder(const fs::path &path) {
    int ready[2], command[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(command), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(command[1]);
      static volatile sig_atomic_t broken = 0;
      signal(SIGIO, [](int) { broken = 1; });
      const int fd = open(path.c_str(), O_RDONLY);
      char byte = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'l' : 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      while (read(command[0], &byte, 1) == 1) {  // 'q': how is the lease?
        byte = !broken && fcntl(fd, F_GETLEASE) == F_RDLCK ? 'w' : 'b';
        if (write(ready[1], &byte, 1) != 1) _exit(2);
      }
      _exit(0);
    }
    close(ready[1]);
    close(command[0]);
    ready_ = ready[0];
    command_ = command[1];
    char byte = 0;
    EXPECT_EQ(read(ready_, &byte, 1), 1);
    holding_ = byte == 'l';
  }
  ~LeaseHolder() {
    close(command_);
    close(ready_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool holding() const { return holding_; }
  bool whole() {
    char byte = 'q';
    if (write(command_, &byte, 1) != 1 || read(ready_, &byte, 1) != 1) return false;
    return byte == 'w';
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, command_ = -1;
  bool holding_ = false;
};

}  // namespace

TEST_F(ForksTest, AnotherProcesssReadLeaseIsNeverBroken) {
  TempFolder dir(CheckoutFolder().string());
  const std::string file = dir.file("leased", "data");
  const FSSpec spec = SpecOfPath(file);
  LeaseHolder holder(file);
  if (!holder.holding()) GTEST_SKIP() << "no lease can be had on this file system";
  {
    // The holder reads: this open, which would write, is refused at once instead of waiting
    // for the kernel's lease-break time and taking the lease away.
    EXPECT_EQ(TryExclusive(spec), permErr);
    SInt16 refNum = 0;
    EXPECT_EQ(FSpOpenDF(&spec, fsRdWrShPerm, &refNum), permErr);
    ASSERT_EQ(FSpOpenDF(&spec, fsRdPerm, &refNum), noErr) << "reading takes nothing from a read lease";
    EXPECT_EQ(FSClose(refNum), noErr);
    EXPECT_TRUE(holder.whole());
  }
}

TEST_F(ForksTest, AWritableSharedMappingIsAWriter) {
  TempFolder dir(CheckoutFolder().string());
  const std::string file = dir.file("mapped", std::string(4096, 'm'));
  const FSSpec spec = SpecOfPath(file);
  int ready[2], command[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(command), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(command[1]);
    // The descriptor is closed at once: only the mapping writes.
    const int fd = open(file.c_str(), O_RDWR);
    void *map = fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0) close(fd);
    char byte = map != MAP_FAILED ? 'm' : 'x';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    while (read(command[0], &byte, 1) == 1) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(command[0]);
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'm');
  EXPECT_EQ(TryExclusive(spec), opWrErr);
  close(command[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(TryExclusive(spec), noErr) << "the mapping went with the process";
}

TEST_F(ForksTest, ARunningProgramIsBusy) {
  TempFolder dir(CheckoutFolder().string());
  const std::string program = dir / "sleeper";
  if (!fs::exists("/bin/sleep")) GTEST_SKIP() << "no sleep program to run";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  const FSSpec spec = SpecOfPath(program);
  EXPECT_EQ(TryExclusive(spec), noErr);
  const pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), "sleeper", "60", nullptr);
    _exit(127);
  }
  // Until the child runs the copy, the file is not yet busy.
  const fs::path exe = "/proc/" + std::to_string(child) + "/exe";
  for (int i = 0; i < 2000; ++i) {
    std::error_code error;
    if (fs::read_symlink(exe, error) == program) break;
    usleep(1000);
  }
  EXPECT_EQ(TryExclusive(spec), fBsyErr);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(TryExclusive(spec), noErr);
}
