// FSSpecs of catalogued items: their names (Mac Roman, mangled where a leaf does not fit), the
// mark of this process, and the item an FSSpec names.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cf_internal.h"
#include "platform/file_catalog_internal.h"
#include "platform/utf8.h"

namespace zkt::catalog {

namespace {

constexpr size_t kSpecNameMax = kFSSpecNameMax;
constexpr size_t kSpecMarkAt = 1 + kFSSpecNameMax;  // within the name field
constexpr size_t kMangledExtensionMax = 16;  // dot included

bool IsASCII(const std::string &bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Mac Roman bytes of UTF-8 text that converts both ways unchanged, ':' given as '/'.
bool MacRomanOf(const std::string &utf8, std::string *macRoman) {
  std::string bytes;
  // Mac Roman's lower half is ASCII, so most names need no converter.
  if (IsASCII(utf8)) {
    bytes = utf8;
  } else {
    std::string back;
    if (!TranscodeBytes(utf8, kCFStringEncodingUTF8, kCFStringEncodingMacRoman, &bytes) ||
        !TranscodeBytes(bytes, kCFStringEncodingMacRoman, kCFStringEncodingUTF8, &back) ||
        back != utf8)
      return false;
  }
  for (char &c : bytes)
    if (c == ':') c = '/';
  *macRoman = std::move(bytes);
  return true;
}

// Whether a name of an FSSpec (Mac Roman) spells an entry that exists in folder.
bool NamesAnEntry(const std::string &folder, const std::string &macRoman) {
  Str63 name;
  name[0] = static_cast<unsigned char>(macRoman.size());
  std::memcpy(name + 1, macRoman.data(), macRoman.size());
  std::string leaf;
  struct stat info;
  return LeafOfSpecName(name, &leaf) && lstat(Join(folder, leaf).c_str(), &info) == 0;
}

// A mangled name that names no existing entry of the item's folder, so that a literal name
// and a mangled one never meet: the longest prefix of the leaf that fits, shortened a
// character at a time (then without the extension) while the name is taken.
bool MangledName(const Item &item, const std::string &leaf, std::string *mangled) {
  char id[16];
  std::snprintf(id, sizeof id, "#%X", item.nodeID);
  std::string extension;
  const size_t dot = leaf.rfind('.');
  std::string base = leaf;
  if (dot != std::string::npos && dot > 0) {
    std::string converted;
    if (leaf.size() - dot <= kMangledExtensionMax && MacRomanOf(leaf.substr(dot), &converted)) {
      extension = converted;
      base = leaf.substr(0, dot);
    }
  }
  const size_t room = kSpecNameMax - std::strlen(id) - extension.size();
  std::vector<std::string> characters;
  size_t used = 0;
  for (size_t at = 0; at < base.size();) {
    const size_t length = UTF8SequenceLength(base, at);
    std::string converted;
    if (length == 0 || !MacRomanOf(base.substr(at, length), &converted)) break;
    if (used + converted.size() > room) break;
    used += converted.size();
    characters.push_back(std::move(converted));
    at += length;
  }
  const std::string folder = Parent(item.path);
  for (const std::string &ending : {extension, std::string()}) {
    for (size_t count = characters.size() + 1; count-- > 0;) {
      std::string candidate;
      for (size_t i = 0; i < count; ++i) candidate += characters[i];
      candidate += id;
      candidate += ending;
      if (!NamesAnEntry(folder, candidate)) {
        *mangled = std::move(candidate);
        return true;
      }
    }
    if (extension.empty()) break;
  }
  return false;
}

}  // namespace

bool LeafSpecName(std::string_view leaf, StringPtr name) {
  std::string bytes;
  if (!MacRomanOf(std::string(leaf), &bytes) || bytes.size() > kSpecNameMax) return false;
  name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(name + 1, bytes.data(), bytes.size());
  return true;
}

bool SpecName(const Item &item, StringPtr name) {
  const std::string leaf(Leaf(item.path));
  if (LeafSpecName(leaf, name)) return true;
  std::string bytes;
  if (!MangledName(item, leaf, &bytes)) return false;
  name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(name + 1, bytes.data(), bytes.size());
  return true;
}

bool MakeSpec(const Item &item, FSSpec *spec) {
  FSSpec made;
  std::memset(&made, 0, sizeof made);
  // The volume of the folder named, which for a mount point is not the item's own.
  made.vRefNum = item.parentVRefNum;
  made.parID = static_cast<SInt32>(item.parentID);
  if (!SpecName(item, made.name)) return false;
  MarkSpec(&made);
  *spec = made;
  return true;
}

namespace {

UInt32 SpecMark() {
  const UInt64 nonce = CatalogNonce();
  return static_cast<UInt32>(nonce ^ (nonce >> 32));
}

}  // namespace

void MarkSpec(FSSpec *spec) {
  const UInt32 mark = SpecMark();
  std::memcpy(spec->name + kSpecMarkAt, &mark, sizeof mark);
}

bool SpecMarked(const FSSpec *spec) {
  UInt32 mark;
  std::memcpy(&mark, spec->name + kSpecMarkAt, sizeof mark);
  return mark == SpecMark();
}

bool LeafOfSpecName(ConstStr255Param name, std::string *leaf) {
  if (name == nullptr || name[0] == 0) return false;
  std::string bytes(reinterpret_cast<const char *>(name + 1), name[0]);
  if (bytes.find(':') != std::string::npos || bytes.find('\0') != std::string::npos) return false;
  if (bytes == "." || bytes == "..") return false;
  for (char &c : bytes)
    if (c == '/') c = ':';
  if (IsASCII(bytes)) {
    *leaf = std::move(bytes);
    return true;
  }
  return TranscodeBytes(bytes, kCFStringEncodingMacRoman, kCFStringEncodingUTF8, leaf);
}

bool FindMangled(ConstStr255Param name, const Item &parent, Item *item) {
  const std::string text(reinterpret_cast<const char *>(name + 1), name[0]);
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos) return false;
  size_t end = hash + 1;
  UInt64 nodeID = 0;
  while (end < text.size() && end - hash <= 8) {
    const char c = text[end];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) break;
    nodeID = nodeID * 16 + static_cast<UInt64>(digit);
    ++end;
  }
  if (end == hash + 1 || nodeID < kFirstNodeID) return false;
  Item candidate;
  if (FindNode(parent.vRefNum, static_cast<UInt32>(nodeID), &candidate) != noErr) return false;
  if (candidate.parentID != parent.nodeID || candidate.parentVRefNum != parent.vRefNum ||
      Parent(candidate.path) != parent.path)
    return false;
  Str63 expected;
  if (!SpecName(candidate, expected)) return false;
  if (std::memcmp(expected, name, static_cast<size_t>(name[0]) + 1) != 0) return false;
  *item = candidate;
  return true;
}

namespace {

// A folder no longer at the path where the catalog keeps it (moved, a link to it put in its
// place) still holds what was catalogued in it and is still where it was found: the item of the
// record's name among those, if any.
bool FoundInMovedFolder(const FSSpec *spec, Item *item) {
  std::string leaf;
  if (spec->name[0] > kSpecNameMax || !LeafOfSpecName(spec->name, &leaf)) return false;
  const UInt32 folderID = static_cast<UInt32>(spec->parID);
  std::vector<Item> candidates;
  if (!CataloguedIn(spec->vRefNum, folderID, leaf, &candidates)) return false;
  for (Item &candidate : candidates) {
    if (!StillThere(candidate)) continue;
    *item = std::move(candidate);
    return true;
  }
  return false;
}

}  // namespace

OSStatus ResolveSpec(const FSSpec *spec, Item *item, std::string *missingPath) {
  Item parent;
  if (!SpecMarked(spec)) return nsvErr;
  const UInt32 parentID = static_cast<UInt32>(spec->parID);
  if (parentID == fsRtParID) {
    const OSStatus root = FindNode(spec->vRefNum, fsRtDirID, item);
    return root == fnfErr ? nsvErr : root;  // a root that is gone: no such volume now
  }
  // As on the Mac, a folder that is unknown, gone or no folder is dirNFErr, so that fnfErr
  // always means a missing leaf in an existing folder.
  OSStatus status = FindNode(spec->vRefNum, parentID, &parent);
  if (status == fnfErr) return FoundInMovedFolder(spec, item) ? noErr : dirNFErr;
  if (status == noErr && !parent.isDirectory) return dirNFErr;
  if (status != noErr) return status;
  if (spec->name[0] > kSpecNameMax) return bdNamErr;
  if (spec->name[0] == 0) {
    *item = parent;
    return noErr;
  }
  // A literal name always wins over a mangled one that happens to spell the same.
  std::string leaf;
  const bool literal = LeafOfSpecName(spec->name, &leaf);
  const std::string path = literal ? Join(parent.path, leaf) : std::string();
  status = literal ? Enter(path, item) : fnfErr;
  if (status != fnfErr) return status;
  if (FindMangled(spec->name, parent, item)) return noErr;
  if (!literal) return bdNamErr;
  if (missingPath != nullptr) *missingPath = path;
  return fnfErr;
}

}  // namespace zkt::catalog
