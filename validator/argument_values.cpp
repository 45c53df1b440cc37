#include "validator/argument_values.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/types.h"
#include "host/words/words.h"

namespace zkthost {
namespace {

// The list must not be empty, since its size is the divisor. Repeating a choice raises its odds.
template <typename T>
T Pick(std::mt19937_64 &random, std::initializer_list<T> choices) {
  return choices.begin()[random() % choices.size()];
}

// A value of the type's range: its boundaries, small numbers around zero, or any; a pick the type
// cannot hold (-1 for an unsigned type) is drawn again, so every call the fuzzer makes is one a
// caller could make.
int64_t RandomInteger(std::mt19937_64 &random, BaseType type) {
  const TypeFacts &facts = typeFacts(type);
  const int64_t min = facts.min;
  // The draws are made in int64_t, so a larger unsigned maximum is capped at INT64_MAX.
  const int64_t max = facts.max > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(facts.max);
  for (;;) {
    int64_t v;
    switch (random() % 4) {
      case 0: v = Pick<int64_t>(random, {0, 1, -1, min, max, min + 1, max - 1}); break;
      // From -8 to 55.
      case 1: v = int64_t(random() % 64) - 8; break;
      default: v = std::uniform_int_distribution<int64_t>(min, max)(random); break;
    }
    if (fitsWholeNumber(type, v)) return v;
  }
}

// Likewise for real numbers: the largest finite value, the smallest normal and subnormal ones,
// NaN and the infinities, small fractions, or any finite value.
double RandomReal(std::mt19937_64 &random, BaseType type) {
  const double inf = std::numeric_limits<double>::infinity();
  const double largest = type == BaseType::Single ? double(FLT_MAX) : DBL_MAX;
  const double smallest = type == BaseType::Single ? double(FLT_MIN) : DBL_MIN;
  // 5e-324 rounds to the smallest subnormal double.
  const double tiniest = type == BaseType::Single ? double(FLT_TRUE_MIN) : 5e-324;
  for (;;) {
    double v;
    switch (random() % 4) {
      case 0:
        v = Pick<double>(random, {0.0, -0.0, 1.0, -1.0, largest, -largest, smallest, tiniest, std::nan(""), inf, -inf});
        break;
      // From -12.5 to 12.375 in steps of an eighth, each exact in binary.
      case 1: v = double(int64_t(random() % 200) - 100) / 8; break;
      default: v = std::uniform_real_distribution<double>(-largest, largest)(random); break;
    }
    if (fitsRealNumber(type, v)) return v;
  }
}

// One string in eight is empty by choice, one has 256 to 6255 bytes and the rest have 0 to 11. The
// whole string is either lower-case letters or arbitrary bytes, zero bytes among them.
std::string RandomBytes(std::mt19937_64 &random) {
  size_t length;
  switch (random() % 8) {
    case 0: length = 0; break;
    case 1: length = 256 + random() % 6000; break;
    default: length = random() % 12; break;
  }
  std::string out(length, '\0');
  const bool text = random() % 2 == 0;
  for (char &c : out) c = char(text ? 'a' + random() % 26 : random() % 256);
  return out;
}

// The value drawn: nil or zero with `random` null, otherwise a random one.
Value Draw(Host &host, const TypeRef &type, std::mt19937_64 *random, const std::string &scratchFile) {
  const bool nil = random == nullptr || (*random)() % 6 == 0;
  if (type.isArray) return Value();
  switch (type.base) {
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Int64:
    case BaseType::Color: {
      const int64_t v = random == nullptr ? 0 : RandomInteger(*random, type.base);
      return type.base == BaseType::Color ? Value::color(uint32_t(v)) : Value::integer(v);
    }
    case BaseType::Ptr:
      // An address the plug-in is told to use: only null is one that a caller may always pass.
      return Value::integer(0);
    case BaseType::Double:
    case BaseType::Single: return Value::number(random == nullptr ? 0.0 : RandomReal(*random, type.base));
    case BaseType::Boolean: return Value::boolean(random != nullptr && (*random)() % 2 == 0);
    case BaseType::String: {
      if (nil) return Value();
      const std::string bytes = RandomBytes(*random);
      const uint32_t encoding = Pick<uint32_t>(
          *random, {kEncodingUTF8, kEncodingUTF8, kEncodingMacRoman, kEncodingUTF16, kEncodingASCII, kEncodingNone});
      return host.string(bytes, encoding);
    }
    case BaseType::MemoryBlock: return nil ? Value() : host.memoryBlock(RandomBytes(*random));
    case BaseType::FolderItem: {
      if (random == nullptr) return makeFolderItem(host, scratchFile);
      if (nil) return Value();
      const std::string folder = scratchFile.substr(0, scratchFile.rfind('/'));
      return makeFolderItem(host, Pick<std::string>(*random, {scratchFile, folder, folder + "/missing",
                                                              folder + "/missing/deeper.txt", folder + "/.hidden"}));
    }
    case BaseType::Variant: return nil ? Value() : host.boxVariant(Value::integer(RandomInteger(*random, BaseType::Integer)));
    case BaseType::Object:
    case BaseType::Class: return Value();
  }
  return Value();
}

}  // namespace

DrawnArgument MakeArgument(Host &host, const TypeRef &type, std::mt19937_64 *random, const std::string &scratchFile) {
  DrawnArgument a;
  a.value = Draw(host, type, random, scratchFile);
  // The word zkthost reads back as the value; a number no word gives is shown all the same.
  std::optional<std::string> word = writeArgument(host, a.value, type);
  a.writable = word.has_value();
  a.word = word ? *word : a.value.type() == Value::Type::Double ? realNumberText(a.value.asDouble()) : "nil";
  return a;
}

}  // namespace zkthost
