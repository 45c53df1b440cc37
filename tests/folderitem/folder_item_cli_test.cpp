// zkthost with folder items: paths as arguments, FolderItem.METHOD PATH calls, folder items
// printed as results, and nil items.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/folderitem/folder_test_support.h"
#include "tests/support/command.h"
#include "tests/support/emulation.h"

namespace {

// The exit status separates the outcomes tested below: 0 for a call that answered, even with false
// or null, 1 for an exception, 2 for a usage error.
struct Outcome {
  int status;
  std::string out;
};

// Runs zkthost in `folder` (its working directory), with its error output mixed into its output
// or left out.
Outcome Zkthost(const std::string &args, const std::string &folder = ".", bool errors = true) {
  // The line goes to a shell, so callers quote the paths inside args themselves, and a path
  // holding a single quote would break it. The && keeps zkthost from running in the wrong folder
  // when the cd fails.
  const CommandOutcome run = runCommand("cd '" + folder + "' && " + std::string(ZKT_HOST_COMMAND) + " " + args +
                                        (errors ? " 2>&1" : ""));
  return {run.status, run.out};
}

}  // namespace

TEST(ZkthostFolderItems, ExtensionMethodsOnThePathGiven) {
  TempFolder tree;
  std::string notes = tree.file("Disk/Users/ann/notes.txt", "notes");
  struct statvfs fs;
  ASSERT_EQ(statvfs(notes.c_str(), &fs), 0);
  std::string total = std::to_string(uint64_t(fs.f_blocks) * fs.f_frsize);
  std::string colons;
  for (char ch : notes) colons.push_back(ch == '/' ? ':' : ch);
  struct Case {
    std::string args;
    std::string out;
  };
  const Case cases[] = {
      {"call FolderItem.VolumeSizeZKT '" + notes + "'", total + "\n"},
      {"call FolderItem.VolumeSizeKBZKT '" + notes + "'", std::to_string((uint64_t(fs.f_blocks) * fs.f_frsize) >> 10) + "\n"},
      {"call FolderItem.DisplayPathZKT '" + notes + "' :", colons + "\n"},
      {"call FolderItem.NameExtensionZKT '" + notes + "'", "txt\n"},
      {"call FolderItem.NameWithoutExtensionZKT Disk/Users/ann/notes.txt", "notes\n"},
      {"call FolderItem.IsFileDataForkOpenReadWriteZKT '" + notes + "'", "false\n"},
      {"call FolderItem.IsFileResourceForkOpenReadWriteZKT '" + notes + "'", "false\n"},
      {"call --json FolderItem.FSRefZKT missing.txt", "null\n"},
      {"call SetCurrentWorkingDirectoryZKT Disk/Users", "true\n"},
      {"call SetCurrentWorkingDirectoryZKT Disk/Nobody", "false\n"},
  };
  for (const Case &c : cases) {
    Outcome r = Zkthost(c.args, tree.path());
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  Outcome spec = Zkthost("call --json FolderItem.FSSpecZKT '" + notes + "'");
  EXPECT_EQ(spec.out.find("{\"size\": 70, \"hex\": \""), 0u) << spec.out;
}

TEST(ZkthostFolderItems, TheVolumeUUIDOfThePathGiven) {
  ZKT_SKIP_UNDER_EMULATION("the FS_IOC_GETFSUUID ioctl");
  Outcome uuid = Zkthost("call FolderItem.VolumeUUIDZKT /dev/shm");
  EXPECT_TRUE(std::regex_match(uuid.out, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n"))) << uuid.out;
}

TEST(ZkthostFolderItems, FolderItemResultsPrintTheirPaths) {
  TempFolder tree;
  // The item printed is the working directory of zkthost, which is why the tree is passed as the
  // folder.
  Outcome json = Zkthost("call --json GetVariantArrayValueZKT object:FolderItem 0", tree.path());
  EXPECT_EQ(json.out, "{\"class\": \"FolderItem\", \"path\": \"" + tree.path() + "\"}\n");
  Outcome text = Zkthost("call GetVariantArrayValueZKT object:FolderItem 0", tree.path());
  EXPECT_EQ(text.out, tree.path() + "\n");
  // One byte is too short for an 80-byte FSRef, so the answer is nil, not an exception.
  EXPECT_EQ(Zkthost("call --json NewFolderItemFSRefZKT hex:00").out, "null\n");
}

TEST(ZkthostFolderItems, NilItems) {
  Outcome r = Zkthost("call --json FolderItem.VolumeSizeZKT nil");
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the error output is mixed in and may follow the JSON line.
  EXPECT_EQ(r.out.find("{\"exception\": {\"class\": \"NilObjectException\", \"message\": \"folderitem is nil\"}}\n"), 0u)
      << r.out;
  r = Zkthost("call --json SetCurrentWorkingDirectoryZKT nil");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"message\": \"folderitem is nil\""), std::string::npos) << r.out;
  r = Zkthost("call FolderItem.IsFileResourceForkOpenReadWriteZKT nil");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "false\n") << "the resource fork has no nil test of its own";
}

TEST(ZkthostFolderItems, UsageErrors) {
  // In order: no item to call on, an unknown method, and one argument too many.
  for (const char *args : {"call FolderItem.VolumeSizeZKT", "call FolderItem.NoSuchMethodZKT /",
                           "call FolderItem.VolumeSizeZKT / extra"}) {
    Outcome r = Zkthost(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
  }
  // In a run, the item an extension method is called on must be a folder item.
  TempFolder tree;
  std::string script = tree.file("script.zkt", "s = StringFromOSTypeZKT 0x54455854\nFolderItem.NameExtensionZKT $s\n");
  Outcome r = Zkthost("run '" + script + "'");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("not a folder item"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":2"), std::string::npos) << "the line is named\n" << r.out;
}

TEST(ZkthostFolderItems, RecordsRoundTripThroughARun) {
  TempFolder tree;
  std::string notes = tree.file("Disk/Users/ann/notes.txt", "notes");
  // This path is only composed, never created, so the script can ask about a missing file in an
  // existing folder.
  std::string later = tree / "Disk/Users/ann/later.txt";
  std::string script = tree.file("script.zkt", "set name x\n"
                                               "spec = FolderItem.FSSpecZKT '" + notes + "'\n"
                                               "NewFolderItemFSSpecZKT $spec\n"
                                               "ref = FolderItem.FSRefZKT '" + notes + "'\n"
                                               "item = NewFolderItemFSRefZKT $ref\n"
                                               "FolderItem.NameWithoutExtensionZKT $item\n"
                                               "folder = FolderItem.FSRefNameZKT '" + later + "' $name\n"
                                               "NewFolderItemFSRefNameZKT $folder $name\n"
                                               "NewFolderItemFSRefZKT $folder\n"
                                               "FolderItem.FSRefZKT '" + later + "'\n"
                                               "FolderItem.VolumeSizeZKT nil\n"
                                               "SetCurrentWorkingDirectoryZKT $item\n");
  Outcome r = Zkthost("run --json '" + script + "'", ".", false);
  EXPECT_EQ(r.status, 1) << "the nil item's exception\n" << r.out;
  std::vector<std::string> lines;
  // Text after the last newline would be dropped, so only complete lines count.
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(r.out.substr(start, end - start));
  // An assertion, because lines[0] to lines[9] are indexed next; lines[10] has its own check
  // further down.
  ASSERT_GE(lines.size(), 10u) << r.out;
  // Each result names the script line it answers.
  auto result = [](int line, const std::string &value) {
    return "{\"line\": " + std::to_string(line) + ", \"result\": " + value + "}";
  };
  auto folderItem = [&](int line, const std::string &path) {
    // The path goes in unescaped, which matches only while it holds nothing that JSON escapes,
    // such as a quote or backslash.
    return result(line, "{\"class\": \"FolderItem\", \"path\": \"" + path + "\"}");
  };
  EXPECT_EQ(lines[0].find("{\"line\": 2, \"result\": {\"size\": 70, \"hex\": \""), 0u) << lines[0];
  EXPECT_EQ(lines[1], folderItem(3, notes));
  EXPECT_EQ(lines[2].find("{\"line\": 4, \"result\": {\"size\": 80, \"hex\": \""), 0u) << lines[2];
  EXPECT_EQ(lines[3], folderItem(5, notes));
  EXPECT_NE(lines[4].find("\"text\": \"notes\""), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5].find("{\"line\": 7, \"result\": {\"size\": 80, \"hex\": \""), 0u) << lines[5];
  // The changed variable is reported beside the result; the hex is the nine bytes of later.txt.
  EXPECT_NE(lines[5].find("\"byref\": {\"name\": {\"encoding\": 134217984, \"hex\": \"6c617465722e747874\", "
                          "\"text\": \"later.txt\"}}}"),
            std::string::npos)
      << lines[5];
  EXPECT_EQ(lines[6], folderItem(8, later)) << "the folder's record and the name make the missing file";
  EXPECT_EQ(lines[7], folderItem(9, tree / "Disk/Users/ann"));
  EXPECT_EQ(lines[8], result(10, "null")) << "a missing file has no FSRef of its own";
  EXPECT_EQ(lines[9],
            "{\"line\": 11, \"exception\": {\"class\": \"NilObjectException\", \"message\": \"folderitem is nil\"}}");
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[10], result(12, "false")) << "a file is no working directory";
}
