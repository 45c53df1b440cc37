#include "host/words/words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/starting_state.h"
#include "host/types.h"
#include "host/words/hex.h"

namespace zkthost {

// --- Numbers.

std::string realNumberText(double d) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 17);
  return std::string(text, r.ptr);
}

std::string shortestNumberText(double d) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::general);
  return std::string(text, r.ptr);
}

std::string fixedNumberText(double d, int decimals) {
  char text[400];  // the largest double in fixed notation has 309 digits before the point
  const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(text, r.ptr) : realNumberText(d);
}

std::optional<DecimalNumber> readDecimalNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  // The power of ten of the first digit that is not zero: enough to tell a number too large for
  // a double from one too small.
  std::optional<int64_t> firstPower;
  auto digits = [&](int64_t powerOfFirst) {
    const size_t start = i;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      if (text[i] != '0' && !firstPower) firstPower = powerOfFirst - int64_t(i - start);
    return i - start;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // The whole part's first digit stands at the power its length gives; found first, it is
  // measured afterwards.
  const size_t wholeStart = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t whole = i - wholeStart;
  i = wholeStart;
  digits(int64_t(whole) - 1);
  size_t fraction = 0;
  if (i < n && text[i] == '.') {
    ++i;
    fraction = digits(-1);
  }
  if (whole + fraction == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < n && text[i] == '-';
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t start = i;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (i == start) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  // std::from_chars reads no '+' and never looks at the locale.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  DecimalNumber out;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), out.value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Only a number with a digit that is not zero can leave the doubles' range.
    const bool large = firstPower && *firstPower + exponent >= 0;
    out.tooLarge = large;
    out.tooSmall = !large;
    out.value = large ? (text[0] == '-' ? -HUGE_VAL : HUGE_VAL) : (text[0] == '-' ? -0.0 : 0.0);
  } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return out;
}

// --- Reading words.

namespace {

bool refuse(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

// One optional sign, then decimal digits or "0x" and hexadecimal digits, nothing else.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
  bool tooLong = false;  // more than 64 bits of magnitude: a number, but of no type of the host
};

std::optional<Integer> readInteger(std::string_view text) {
  Integer out;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    int digit = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    if (out.magnitude > (std::numeric_limits<uint64_t>::max() - uint64_t(digit)) / base) out.tooLong = true;
    out.magnitude = out.magnitude * base + uint64_t(digit);
  }
  return out;
}

// The value when it lies in [min, max], computed without overflow for the most negative one.
std::optional<int64_t> inRange(const Integer &i, int64_t min, uint64_t max) {
  if (i.tooLong) return std::nullopt;
  if (!i.negative) {
    if (i.magnitude > max) return std::nullopt;
    return int64_t(i.magnitude);
  }
  if (i.magnitude == 0) return 0;
  if (min >= 0) return std::nullopt;
  if (i.magnitude - 1 > uint64_t(-(min + 1))) return std::nullopt;
  return -int64_t(i.magnitude - 1) - 1;
}

bool outOfRange(const std::string &word, BaseType type, std::string *error) {
  return refuse(error, word + " is out of range for " + std::string(typeFacts(type).description));
}

bool parseWholeNumber(const std::string &word, BaseType type, int64_t *out, std::string *error) {
  auto integer = readInteger(word);
  if (!integer && readDecimalNumber(word))
    return refuse(error, "not a whole number: " + word + " (expected " + std::string(typeFacts(type).description) + ")");
  if (!integer) return refuse(error, "not a number: " + word);
  const TypeFacts &facts = typeFacts(type);
  auto value = inRange(*integer, facts.min, facts.max);
  if (!value) return outOfRange(word, type, error);
  *out = *value;
  return true;
}

// A number that is not zero but would become zero in its type is out of range, as is one that
// would become infinite.
bool parseRealNumber(const std::string &word, BaseType type, double *out, std::string *error) {
  auto number = readDecimalNumber(word);
  if (!number) return refuse(error, "not a number: " + word);
  if (number->tooLarge || number->tooSmall || !fitsRealNumber(type, number->value)) return outOfRange(word, type, error);
  *out = number->value;
  return true;
}

bool fitsTheHost(size_t size, const std::string &what, std::string *error) {
  if (size <= kLargestHostSize) return true;
  return refuse(error, what + " is " + std::to_string(size) + " bytes, more than the host's limit of " +
                           std::to_string(kLargestHostSize));
}

// A value the host makes for a word. Nil with no new fault means the host had no memory for it;
// a new fault (a value the host refused, an object its constructor gave up) is reported with the
// ledger's others.
template <typename Make>
Value made(Host &host, Make make) {
  const size_t faultsBefore = host.faults().size();
  Value value = make();
  if (value.isNil() && host.faults().size() == faultsBefore) throw std::bad_alloc();
  return value;
}

// A string, memory block or folder item, whose size the word's reading has checked already: the
// host answers nil for one only when it has no memory for it. (Cheaper than counting faults, on
// the path every string argument takes.)
Value madeOfBytes(Value value) {
  if (value.isNil()) throw std::bad_alloc();
  return value;
}

// Bytes given as hex:..., hex@TAG:... or @FILE, with the encoding tag they carry; nothing when the
// word is none of these (plain text), false with `error` when it is one but malformed.
struct Bytes {
  std::string bytes;
  uint32_t encoding = kEncodingNone;
};

std::optional<bool> rawBytes(const std::string &word, Bytes *out, std::string *error) {
  std::string_view w(word);
  if (w.rfind("hex:", 0) == 0 || w.rfind("hex@", 0) == 0) {
    std::string_view digits = w.substr(4);
    if (w[3] == '@') {
      size_t colon = digits.find(':');
      auto tag = colon == std::string_view::npos ? std::nullopt : readInteger(digits.substr(0, colon));
      auto value = tag ? inRange(*tag, 0, std::numeric_limits<uint32_t>::max()) : std::nullopt;
      if (!value || digits[0] == '-' || digits[0] == '+')
        return refuse(error, "an encoding tag is hex@TAG:BYTES with TAG a number from 0 to 0xFFFFFFFF: " + word);
      out->encoding = uint32_t(*value);
      digits = digits.substr(colon + 1);
    }
    auto bytes = parseHex(digits);
    if (!bytes) return refuse(error, "bad hex bytes: " + word);
    out->bytes = std::move(*bytes);
    return true;
  }
  if (w.rfind("@", 0) == 0) return readWholeFile(word.substr(1), &out->bytes, error);
  return std::nullopt;
}

std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool looksNumeric(std::string_view word) {
  return !word.empty() && (std::strchr("+-.0123456789", word[0]) != nullptr);
}

// The prefixes of a variant's arrays, written kind:a,b,c.
constexpr std::pair<const char *, ArrayElement> kVariantArrays[] = {
    {"int:", ArrayElement::Integer},
    {"double:", ArrayElement::Double},
    {"string:", ArrayElement::String},
    {"object:", ArrayElement::Object},
};

// A variant as script code would pass one: nil, a number, an array written kind:a,b,c, or text.
bool parseVariant(Host &host, const std::string &word, Value *out, std::string *error) {
  if (word == "nil") return (*out = Value(), true);
  int64_t i;
  double d;
  std::string ignored;
  if (readInteger(word)) {
    if (!parseWholeNumber(word, BaseType::Integer, &i, error)) return false;
    return (*out = Value::integer(i), true);
  }
  if (looksNumeric(word) && parseRealNumber(word, BaseType::Double, &d, &ignored))
    return (*out = Value::number(d), true);
  for (const auto &array : kVariantArrays) {
    const char *prefix = array.first;
    const ArrayElement element = array.second;
    if (word.rfind(prefix, 0) != 0) continue;
    const BaseType type = elementBaseType(element);
    std::vector<Value> elements;
    for (const std::string &item : splitList(word.substr(strlen(prefix)))) {
      Value v;
      switch (typeFacts(type).kind) {
        case TypeKind::WholeNumber:
          if (!parseWholeNumber(item, type, &i, error)) return (*error = "in array: " + *error, false);
          v = Value::integer(i);
          break;
        case TypeKind::RealNumber:
          if (!parseRealNumber(item, type, &d, error)) return (*error = "in array: " + *error, false);
          v = Value::number(d);
          break;
        case TypeKind::String: v = madeOfBytes(host.utf8(item)); break;
        default:
          if (item != "nil") {
            if (host.registry().findClass(item) == nullptr) return refuse(error, "no class named " + item);
            v = made(host, [&] { return host.newObject(item); });
          }
          break;
      }
      elements.push_back(std::move(v));
    }
    *out = made(host, [&] { return host.newArray(element, elements); });
    return true;
  }
  if (!fitsTheHost(word.size(), "the text", error)) return false;
  *out = madeOfBytes(host.utf8(word));
  return true;
}

}  // namespace

bool wholeWord(const std::string &word, std::string *error) {
  if (word.find('\0') == std::string::npos) return true;
  std::string shown;
  for (char c : word) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return refuse(error, "a word holds a NUL byte: " + shown);
}

namespace {

// The regular file at `path` open for reading, with its size; false with `error` when it is no
// such file, cannot be opened or is larger than the host's sizes.
bool openWholeFile(const std::string &path, int *fd, size_t *size, std::string *error) {
  if (!wholeWord(path, error)) return false;
  const std::string typed = fromStartingFolder(path);  // not where the plug-in moved to
  struct stat st;
  if (stat(typed.c_str(), &st) != 0) return refuse(error, "cannot read " + path + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    const char *what = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a file";
    return refuse(error, "cannot read " + path + ": not a regular file (" + what + ")");
  }
  if (!fitsTheHost(size_t(st.st_size), path, error)) return false;
  *fd = open(typed.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return refuse(error, "cannot read " + path + ": " + strerror(errno));
  *size = size_t(st.st_size);
  return true;
}

// Reads the open file into `into`, which has room for the `size` bytes it had when opened, and
// closes it; `got` is how many bytes it held (fewer when it shrank meanwhile). False with
// `error` when a read failed or the file grew past `size`.
bool readOpenFile(int fd, const std::string &path, char *into, size_t size, size_t *got, std::string *error) {
  *got = 0;
  bool failed = false;
  // One byte more than the size read before, to notice a file that grew meanwhile.
  char extra;
  for (;;) {
    char *at = *got < size ? into + *got : &extra;
    size_t want = *got < size ? size - *got : 1;
    ssize_t n = read(fd, at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    if (*got >= size) {
      errno = EFBIG;
      failed = true;
      break;
    }
    *got += size_t(n);
  }
  int saved = errno;
  close(fd);
  if (failed) return refuse(error, "cannot read " + path + ": " + strerror(saved));
  return true;
}

// A string argument given as @FILE: the file read straight into the string's storage, which
// spares a buffer of the file's size and a copy of it.
bool readFileAsString(Host &host, const std::string &path, Value *out, std::string *error) {
  int fd;
  size_t size;
  if (!openWholeFile(path, &fd, &size, error)) return false;
  bool read = false, readFine = false;
  Value value = host.stringInPlace(size, kEncodingNone, [&](unsigned char *text, size_t capacity) {
    size_t got;
    read = true;
    readFine = readOpenFile(fd, path, reinterpret_cast<char *>(text), capacity, &got, error);
    return readFine ? got : 0;
  });
  if (!read) close(fd);
  if (read && !readFine) return false;
  *out = madeOfBytes(std::move(value));
  return true;
}

}  // namespace

bool readWholeFile(const std::string &path, std::string *out, std::string *error) {
  int fd;
  size_t size, got;
  if (!openWholeFile(path, &fd, &size, error)) return false;
  std::string bytes(size, '\0');
  if (!readOpenFile(fd, path, bytes.data(), size, &got, error)) return false;
  bytes.resize(got);
  *out = std::move(bytes);
  return true;
}

bool readArgument(Host &host, const std::string &word, const TypeRef &type, Value *out, std::string *error) {
  int64_t i;
  double d;
  Bytes raw;
  if (!wholeWord(word, error)) return false;
  if (type.isArray) {
    if (word == "nil") return (*out = Value(), true);
    return refuse(error, "array arguments are given as nil only");
  }
  const TypeFacts &facts = typeFacts(type.base);
  switch (facts.kind) {
    case TypeKind::WholeNumber:
      if (!parseWholeNumber(word, type.base, &i, error)) return false;
      *out = type.base == BaseType::Color ? Value::color(uint32_t(i)) : Value::integer(i);
      return true;
    case TypeKind::RealNumber:
      if (!parseRealNumber(word, type.base, &d, error)) return false;
      *out = Value::number(d);
      return true;
    case TypeKind::Boolean:
      if (word != "true" && word != "false") return refuse(error, "not true or false: " + word);
      *out = Value::boolean(word == "true");
      return true;
    case TypeKind::String: {
      if (word == "nil") return (*out = Value(), true);
      if (word.rfind("@", 0) == 0) return readFileAsString(host, word.substr(1), out, error);
      auto given = rawBytes(word, &raw, error);
      if (given && !*given) return false;
      if (!given) {
        raw.bytes = word;
        raw.encoding = kEncodingUTF8;
      }
      if (!fitsTheHost(raw.bytes.size(), "the string", error)) return false;
      *out = madeOfBytes(host.string(raw.bytes, raw.encoding));
      return true;
    }
    case TypeKind::MemoryBlock: {
      if (word == "nil") return (*out = Value(), true);
      if (word.rfind("hex@", 0) == 0) return refuse(error, "a memory block has no encoding tag: " + word);
      auto given = rawBytes(word, &raw, error);
      if (given && !*given) return false;
      if (!given) return refuse(error, "a memory block is hex:... or @FILE: " + word);
      if (!fitsTheHost(raw.bytes.size(), "the memory block", error)) return false;
      *out = madeOfBytes(host.memoryBlock(raw.bytes));
      return true;
    }
    case TypeKind::Variant: return parseVariant(host, word, out, error);
    case TypeKind::Object:
      if (type.base == BaseType::FolderItem) {
        *out = word == "nil" ? Value() : madeOfBytes(makeFolderItem(host, fromStartingFolder(word)));
        return true;
      }
      if (word == "nil") return (*out = Value(), true);
      if (word.rfind("new:", 0) == 0) {
        if (host.registry().findClass(word.substr(4)) == nullptr) return refuse(error, "no class named " + word.substr(4));
        // An object its own constructor gave up is nil, with the fault in the ledger.
        *out = made(host, [&] { return host.newObject(word.substr(4)); });
        return true;
      }
      return refuse(error, "an object is new:CLASS or nil: " + word);
  }
  return refuse(error, "this argument type cannot be given on the command line");
}

// --- Writing words.

namespace {

// The bytes of a live memory block.
std::optional<std::string_view> blockBytes(const Host &host, const Value &block) {
  if (!host.ledger().isLive(block.handle(), HandleKind::MemoryBlock)) return std::nullopt;
  return block.blockBytes();
}

std::optional<std::string> realWord(double d, BaseType type) {
  if (!std::isfinite(d) || !fitsRealNumber(type, d)) return std::nullopt;
  return realNumberText(d);
}

// A variant's value as the variant reader reads it back: nil, an Integer, a Double (written with
// a point or an exponent, so that it is not read as an Integer), or UTF-8 text that is none of
// the other forms.
std::optional<std::string> variantWord(Host &host, const Value &value) {
  using T = Value::Type;
  switch (value.type()) {
    case T::Nil: return "nil";
    case T::Integer:
      if (!fitsWholeNumber(BaseType::Integer, value.asInteger())) return std::nullopt;
      return std::to_string(value.asInteger());
    case T::Double: {
      auto text = realWord(value.asDouble(), BaseType::Double);
      if (text && text->find_first_of(".e") == std::string::npos) *text += ".0";
      return text;
    }
    case T::String: {
      if (value.isNil()) return "nil";
      const std::string text = value.bytes();
      if (value.encoding() != kEncodingUTF8 || text == "nil" || looksNumeric(text) || readInteger(text)) return std::nullopt;
      for (auto &[prefix, element] : kVariantArrays)
        if (text.rfind(prefix, 0) == 0) return std::nullopt;
      return text;
    }
    case T::Object: {
      // A boxed variant gives what it holds.
      if (value.isNil()) return "nil";
      if (host.classOf(value.handle()) != host.registry().variantClass()) return std::nullopt;
      const Value held = host.builtinProperty(value, "value");
      if (held.type() == T::Object) return std::nullopt;
      return variantWord(host, held);
    }
    default: return value.isNil() ? std::optional<std::string>("nil") : std::nullopt;
  }
}

}  // namespace

std::optional<std::string> writeArgument(Host &host, const Value &value, const TypeRef &type) {
  using T = Value::Type;
  if (type.isArray) return value.isNil() ? std::optional<std::string>("nil") : std::nullopt;
  const TypeFacts &facts = typeFacts(type.base);
  switch (facts.kind) {
    case TypeKind::WholeNumber: {
      const bool whole = value.type() == (type.base == BaseType::Color ? T::Color : T::Integer);
      if (!whole || !fitsWholeNumber(type.base, value.asInteger())) return std::nullopt;
      return std::to_string(value.asInteger());
    }
    case TypeKind::RealNumber:
      if (value.type() != T::Double) return std::nullopt;
      return realWord(value.asDouble(), type.base);
    case TypeKind::Boolean:
      if (value.type() != T::Boolean) return std::nullopt;
      return value.asBoolean() ? "true" : "false";
    case TypeKind::String:
      if (value.isNil() && (value.type() == T::Nil || value.type() == T::String)) return "nil";
      if (value.type() != T::String) return std::nullopt;
      return "hex@" + std::to_string(value.encoding()) + ":" + toHex(value.bytes());
    case TypeKind::MemoryBlock: {
      if (value.isNil() && (value.type() == T::Nil || value.type() == T::MemoryBlock)) return "nil";
      auto bytes = value.type() == T::MemoryBlock ? blockBytes(host, value) : std::nullopt;
      if (!bytes) return std::nullopt;
      return "hex:" + toHex(*bytes);
    }
    case TypeKind::Variant: return variantWord(host, value);
    case TypeKind::Object: {
      if (value.isNil() && (value.type() == T::Nil || value.type() == T::Object)) return "nil";
      if (type.base != BaseType::FolderItem) return std::nullopt;
      auto path = folderItemPath(host, value.handle());
      // A path read as nil would not give the item back.
      if (!path || *path == "nil") return std::nullopt;
      return *path;
    }
  }
  return std::nullopt;
}

namespace {

// A word as a script line holds it: as it is when the line's reading leaves it so, otherwise in
// quotes, '...' around everything but a quote of that kind, which stands in "...".
std::string quoted(const std::string &word) {
  bool plain = !word.empty() && word[0] != '$';
  for (char c : word) plain = plain && c != ' ' && c != '\t' && c != '\r' && c != '\'' && c != '"';
  if (plain) return word;
  std::string out;
  bool open = false;
  for (char c : word) {
    if (c == '\'') {
      if (open) out += '\'';
      open = false;
      out += "\"'\"";
      continue;
    }
    if (!open) out += '\'';
    open = true;
    out += c;
  }
  if (open) out += '\'';
  if (out.empty()) out = "''";
  return out;
}

}  // namespace

std::string scriptLine(std::string_view name, const std::vector<std::string> &words, bool *exact) {
  bool readsBack = !name.empty() && name[0] != '$' && name[0] != '#' && name != "set" &&
                   name.find_first_of(" \t\r\n'\"") == std::string_view::npos && name.find('\0') == std::string_view::npos;
  std::string line(name);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (w.find_first_of(std::string_view("\n\0", 2)) != std::string::npos || (i == 0 && w == "=")) readsBack = false;
    line += ' ';
    line += quoted(w);
  }
  if (exact != nullptr) *exact = readsBack;
  return line;
}

}  // namespace zkthost
