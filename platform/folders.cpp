#include "platform/folders.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_catalog.h"
#include "platform/test_controls.h"

namespace {

namespace fs = std::filesystem;

struct FrameworksSetting {
  std::mutex mutex;
  // No value means the default search; an empty string is a setting of its own and makes
  // FSFindFolder give fnfErr.
  std::optional<std::string> path;
};

FrameworksSetting &TheSetting() {
  // Never deleted, so it stays usable by code that runs while the process exits.
  static FrameworksSetting *const setting = new FrameworksSetting;
  return *setting;
}

// An address inside this library. Being hidden, it cannot resolve to a copy or a PLT
// entry in the executable, as the address of an exported function might.
const int gLocationAnchor = 0;

bool IsFolder(const fs::path &path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The Frameworks folder beside this library, the one the library ships with; empty when there
// is none. Nothing else is looked at: no environment variable and no folder the library was
// built in, so that an installed library loads only the frameworks installed with it. Tests
// point it elsewhere with ZKTPlatformSetFrameworksFolder.
std::string DefaultFrameworksFolder() {
  Dl_info info;
  if (dladdr(&gLocationAnchor, &info) == 0 || info.dli_fname == nullptr) return "";
  const fs::path beside = fs::path(info.dli_fname).parent_path() / "Frameworks";
  return IsFolder(beside) ? beside.string() : "";
}

std::string FrameworksFolder() {
  FrameworksSetting &setting = TheSetting();
  {
    // Held only while the setting is copied; the default search touches the file system without
    // it.
    std::lock_guard<std::mutex> lock(setting.mutex);
    if (setting.path) return *setting.path;
  }
  return DefaultFrameworksFolder();
}

}  // namespace

void ZKTPlatformSetFrameworksFolder(const char *path) {
  FrameworksSetting &setting = TheSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  if (path == nullptr)
    setting.path.reset();
  else
    setting.path = path;
}

OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef) {
  if (foundRef == nullptr) return paramErr;
  if (vRefNum != kOnAppropriateDisk || folderType != kFrameworksFolderType) return fnfErr;
  const std::string folder = FrameworksFolder();
  if (folder.empty()) return fnfErr;
  if (createFolder && !IsFolder(folder)) {
    // The error goes unread because Resolve, just below, reports a folder that is still missing.
    std::error_code error;
    fs::create_directories(folder, error);
  }
  const zkt::catalog::Resolved resolved = zkt::catalog::Resolve(folder);
  if (resolved.status != noErr) return static_cast<OSErr>(resolved.status);
  if (!resolved.isDirectory) return fnfErr;
  return static_cast<OSErr>(zkt::catalog::MakeRef(resolved.path, foundRef));
}
