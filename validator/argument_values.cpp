#include "validator/argument_values.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/encodings.h"
#include "host/folder_items.h"

namespace zkthost {
namespace {

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <typename T>
T Pick(std::mt19937_64 &random, std::initializer_list<T> choices) {
  return choices.begin()[random() % choices.size()];
}

int64_t RandomInteger(std::mt19937_64 &random, int64_t min, int64_t max) {
  switch (random() % 4) {
    case 0: return Pick<int64_t>(random, {0, 1, -1, min, max, min + 1, max - 1});
    case 1: return int64_t(random() % 64) - 8;
    default: return std::uniform_int_distribution<int64_t>(min, max)(random);
  }
}

double RandomReal(std::mt19937_64 &random, double largest) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (random() % 4) {
    case 0:
      return Pick<double>(random, {0.0, -0.0, 1.0, -1.0, largest, -largest, DBL_MIN, 5e-324, std::nan(""), inf, -inf});
    case 1: return double(int64_t(random() % 200) - 100) / 8;
    default: return std::uniform_real_distribution<double>(-largest, largest)(random);
  }
}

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

std::string Number(double d) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", d);
  return text;
}

}  // namespace

Argument MakeArgument(Host &host, const TypeRef &type, std::mt19937_64 *random, const std::string &scratchFile) {
  Argument a;
  a.word = "nil";
  const bool nil = random == nullptr || (*random)() % 6 == 0;
  if (type.isArray) return a;
  switch (type.base) {
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Int64:
    case BaseType::Color: {
      const bool i32 = type.base == BaseType::Integer;
      const int64_t min = i32 ? INT32_MIN : type.base == BaseType::Int64 ? INT64_MIN : 0;
      const int64_t max = i32 ? INT32_MAX : type.base == BaseType::Int64 ? INT64_MAX : int64_t(UINT32_MAX);
      const int64_t v = random == nullptr ? 0 : RandomInteger(*random, min, max);
      a.value = type.base == BaseType::Color ? Value::color(uint32_t(v)) : Value::integer(v);
      a.word = std::to_string(v);
      return a;
    }
    case BaseType::Ptr:
      // An address the plug-in is told to use: only null is one that a caller may always pass.
      a.value = Value::integer(0);
      a.word = std::to_string(0);
      return a;
    case BaseType::Double:
    case BaseType::Single: {
      const double largest = type.base == BaseType::Single ? double(FLT_MAX) : DBL_MAX;
      const double v = random == nullptr ? 0.0 : RandomReal(*random, largest);
      a.value = Value::number(v);
      a.word = Number(v);
      a.writable = std::isfinite(v);
      return a;
    }
    case BaseType::Boolean: {
      const bool v = random != nullptr && (*random)() % 2 == 0;
      a.value = Value::boolean(v);
      a.word = v ? "true" : "false";
      return a;
    }
    case BaseType::String: {
      if (nil) return a;
      const std::string bytes = RandomBytes(*random);
      const uint32_t encoding = Pick<uint32_t>(
          *random, {kEncodingUTF8, kEncodingUTF8, kEncodingMacRoman, kEncodingUTF16, kEncodingASCII, kEncodingNone});
      a.value = host.string(bytes, encoding);
      a.word = "hex@";
      a.word.append(std::to_string(encoding)).append(":").append(Hex(bytes));
      return a;
    }
    case BaseType::MemoryBlock: {
      if (nil) return a;
      const std::string bytes = RandomBytes(*random);
      a.value = host.memoryBlock(bytes);
      a.word = "hex:";
      a.word.append(Hex(bytes));
      return a;
    }
    case BaseType::FolderItem: {
      if (random == nullptr) {
        a.value = makeFolderItem(host, scratchFile);
        a.word = scratchFile;
        return a;
      }
      if (nil) return a;
      const std::string folder = scratchFile.substr(0, scratchFile.rfind('/'));
      const std::string path = Pick<std::string>(
          *random, {scratchFile, folder, folder + "/missing", folder + "/missing/deeper.txt", folder + "/.hidden"});
      a.value = makeFolderItem(host, path);
      a.word = path;
      return a;
    }
    case BaseType::Variant:
      if (nil) return a;
      {
        const int64_t v = RandomInteger(*random, INT32_MIN, INT32_MAX);
        a.value = host.boxVariant(Value::integer(v));
        a.word = std::to_string(v);
      }
      return a;
    case BaseType::Object:
    case BaseType::Class: return a;
  }
  return a;
}

}  // namespace zkthost
