// The stand-in Carbon.framework: the classic Macintosh font family numbers.
#include <cstring>

#include "platform/fonts.h"

namespace {

struct Family {
  SInt16 number;
  const char *name;
};

// The families by their own numbers; the application font (1) is an alias handled
// apart, so a name always maps to the family's own number.
constexpr Family kFamilies[] = {
    {systemFont, "Chicago"},         {kFontIDNewYork, "New York"},
    {kFontIDGeneva, "Geneva"},       {kFontIDMonaco, "Monaco"},
    {kFontIDVenice, "Venice"},       {kFontIDLondon, "London"},
    {kFontIDAthens, "Athens"},       {kFontIDSanFrancisco, "San Francisco"},
    {kFontIDToronto, "Toronto"},     {kFontIDCairo, "Cairo"},
    {kFontIDLosAngeles, "Los Angeles"}, {kFontIDTimes, "Times"},
    {kFontIDHelvetica, "Helvetica"}, {kFontIDCourier, "Courier"},
    {kFontIDSymbol, "Symbol"},       {kFontIDMobile, "Mobile"},
};
constexpr SInt16 kApplicationFontFamily = kFontIDGeneva;

const char *NameOf(SInt16 number) {
  if (number == applFont) number = kApplicationFontFamily;
  for (const Family &family : kFamilies)
    if (family.number == number) return family.name;
  return nullptr;
}

char AsciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool SameName(ConstStr255Param pascalName, const char *name) {
  const size_t length = pascalName[0];
  if (std::strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (AsciiLower(pascalName[i + 1]) != AsciiLower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

void GetFontName(SInt16 familyID, Str255 name) {
  if (name == nullptr) return;
  const char *found = NameOf(familyID);
  const size_t length = found != nullptr ? std::strlen(found) : 0;
  name[0] = static_cast<unsigned char>(length);
  if (length > 0) std::memcpy(name + 1, found, length);
}

void GetFNum(ConstStr255Param name, SInt16 *familyID) {
  if (familyID == nullptr) return;
  *familyID = 0;
  if (name == nullptr) return;
  for (const Family &family : kFamilies) {
    if (SameName(name, family.name)) {
      *familyID = family.number;
      return;
    }
  }
}
