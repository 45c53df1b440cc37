#include "folderitem/paths_and_names.h"

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"

namespace {

// Ordinary paths fit without the buffer growing.
constexpr int32_t kPathBufferBytes = 1000;

REALobject AsObject(REALfolderItem item) { return reinterpret_cast<REALobject>(item); }

// Appends the UTF-8 bytes of a host string and gives up the caller's reference to it.
void AddAndRelease(AsciiStringHandle &buffer, REALstring text) {
  if (text == nullptr) return;
  {
    rbText view(text);
    AddBinary(buffer, view.GetUTF8(), view.LengthUTF8());
  }
  REALUnlockString(text);
}

// The position of the last dot in the bytes, or -1.
int32_t LastDot(const uint8_t *bytes, int32_t count) {
  for (int32_t i = count - 1; i >= 0; --i)
    if (bytes[i] == '.') return i;
  return -1;
}

}  // namespace

void WalkPath(AsciiStringHandle &buffer, REALfolderItem item, rbText &delimiter) {
  REALobject parent = nullptr;
  if (!REALGetPropValue(AsObject(item), "Parent", &parent) || parent == nullptr) return;
  WalkPath(buffer, reinterpret_cast<REALfolderItem>(parent), delimiter);
  REALstring name = nullptr;
  if (REALGetPropValue(parent, "DisplayName", &name)) AddAndRelease(buffer, name);
  AddBinary(buffer, delimiter.GetUTF8(), delimiter.LengthUTF8());
  REALUnlockObject(parent);
}

REALstring DisplayPathZKT(REALfolderItem item, REALstring delimiter) {
  AsciiStringHandle buffer;
  if (!InitUTF8(buffer, kPathBufferBytes)) return nullptr;
  REALstring converted = REALConvertString(delimiter, kREALEncodingUTF8);
  {
    // One view of the delimiter serves every ancestor.
    rbText delimiterText(converted);
    WalkPath(buffer, item, delimiterText);
  }
  REALstring name = nullptr;
  if (REALGetPropValue(AsObject(item), "DisplayName", &name)) AddAndRelease(buffer, name);
  if (converted != nullptr) REALUnlockString(converted);
  return Finish(buffer);
}

REALstring NameExtensionZKT(REALfolderItem item) {
  REALstring name = nullptr;
  if (!REALGetPropValue(AsObject(item), "Name", &name) || name == nullptr) return nullptr;
  REALstring result = nullptr;
  {
    rbText text(name);
    const uint8_t *bytes = text.GetUTF8();
    int32_t n = text.LengthUTF8();
    int32_t dot = LastDot(bytes, n);
    if (dot >= 0) result = REALBuildUnicodeString(bytes + dot + 1, n - dot - 1, kREALEncodingUTF8);
  }
  REALUnlockString(name);
  return result;
}

REALstring NameWithoutExtensionZKT(REALfolderItem item) {
  REALstring name = nullptr;
  if (!REALGetPropValue(AsObject(item), "Name", &name) || name == nullptr) return nullptr;
  REALstring result = nullptr;
  {
    rbText text(name);
    const uint8_t *bytes = text.GetUTF8();
    int32_t dot = LastDot(bytes, text.LengthUTF8());
    if (dot < 0) {
      // No extension: the host's own string, in whatever encoding the host holds it.
      result = name;
      REALLockString(result);
    } else {
      result = REALBuildUnicodeString(bytes, dot, kREALEncodingUTF8);
    }
  }
  REALUnlockString(name);
  return result;
}
