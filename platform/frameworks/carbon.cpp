// The stand-in Carbon.framework: the classic Macintosh font family numbers.
#include <array>
#include <cstring>
#include <string_view>

#include "platform/fonts.h"

namespace {

struct Family {
  SInt16 number;
  std::string_view name;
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

// The same families indexed by number (the numbers are small): a style decoder asks for the
// name of every run's font, so a name is found without a search or a count of its letters.
constexpr SInt16 kLargestNumber = kFontIDMobile;
constexpr auto kNamesByNumber = [] {
  std::array<std::string_view, kLargestNumber + 1> names{};
  for (const Family &family : kFamilies) names[size_t(family.number)] = family.name;
  names[applFont] = names[kApplicationFontFamily];
  return names;
}();

std::string_view NameOf(SInt16 number) {
  return number >= 0 && number <= kLargestNumber ? kNamesByNumber[size_t(number)] : std::string_view();
}

char AsciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool SameName(ConstStr255Param pascalName, std::string_view name) {
  const size_t length = pascalName[0];
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (AsciiLower(pascalName[i + 1]) != AsciiLower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

void GetFontName(SInt16 familyID, Str255 name) {
  if (name == nullptr) return;
  const std::string_view found = NameOf(familyID);
  name[0] = static_cast<unsigned char>(found.size());
  if (!found.empty()) std::memcpy(name + 1, found.data(), found.size());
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
