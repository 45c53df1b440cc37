/*
 * Turns one command-line word into a host value of a declared type, or refuses it with a message.
 * parseArgument rejects words holding NUL bytes, then branches on the kind of the type: numbers go
 * to strict parsers, strings and memory blocks through rawBytes, and variants to parseVariant,
 * which picks a type from the shape of the word. Whole numbers are read in two steps, digits first
 * and range second, so a malformed word and an oversized one get different messages. File contents
 * come in through readWholeFile, which checks kind and size before it opens the file. Failure
 * travels as false with the reason in `error`.
 */
#include "cli/arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/starting_state.h"
#include "host/words/hex.h"
#include "host/types.h"

namespace zkthost {
namespace {

// The largest string, memory block or array the host's 32-bit sizes hold.
constexpr uint64_t kLargestSize = uint64_t(std::numeric_limits<int32_t>::max());

// The result is false in every case, so a caller can set the message and leave in one statement.
bool refuse(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

// One optional sign, then decimal digits or "0x" and hexadecimal digits, nothing else.
struct Integer {
  // Sign and magnitude stay apart so that one struct can hold both the most negative 64-bit value
  // and unsigned values up to 2^64 - 1; inRange joins them once the type's limits are known.
  bool negative = false;
  uint64_t magnitude = 0;
  bool tooLong = false;  // more than 64 bits of magnitude: a number, but of no type of the host
};

// Nothing means the word is not a number at all. A number too long for 64 bits still comes back,
// marked tooLong, so that the caller can report it as out of range instead of malformed.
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
  // Catches the empty word, a lone sign and a bare "0x", which have no digits left at this point.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    int digit = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    // Tested before multiplying, since the product would wrap. In base 10, 1844674407370955161 may
    // take a further digit 5 (giving 2^64 - 1), but with a 6 the limit drops to ...160 and the
    // number is too long. The loop goes on after that, so a bad character later in the word still
    // makes it "not a number".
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
  // "-0" is zero, and so is accepted even for a type whose minimum is 0.
  if (i.magnitude == 0) return 0;
  // Must precede the next test: with min at 0, -(min + 1) is -1, which as unsigned would let any
  // magnitude through.
  if (min >= 0) return std::nullopt;
  // Both sides are shifted by one because -min overflows for the smallest int64_t. With min = -128
  // the bound is 127: magnitude 128 gives 127 and passes, 129 gives 128 and is refused. The return
  // below undoes the shift: -127 - 1 = -128.
  if (i.magnitude - 1 > uint64_t(-(min + 1))) return std::nullopt;
  return -int64_t(i.magnitude - 1) - 1;
}

bool outOfRange(const std::string &word, BaseType type, std::string *error) {
  return refuse(error, word + " is out of range for " + std::string(typeFacts(type).description));
}

bool parseWholeNumber(const std::string &word, BaseType type, int64_t *out, std::string *error) {
  auto integer = readInteger(word);
  if (!integer) return refuse(error, "not a number: " + word);
  const TypeFacts &facts = typeFacts(type);
  auto value = inRange(*integer, facts.min, facts.max);
  if (!value) return outOfRange(word, type, error);
  *out = *value;
  return true;
}

// Decimal notation only: an optional sign, digits with an optional fraction, an optional exponent.
// A number that is not zero but would become zero in its type is out of range, as is one that
// would become infinite.
bool parseRealNumber(const std::string &word, BaseType type, double *out, std::string *error) {
  // The grammar is checked by hand before strtod sees the word, because strtod also takes leading
  // spaces, hexadecimal, "inf" and "nan", and stops quietly at trailing characters.
  size_t i = 0, n = word.size();
  bool nonZeroDigit = false;
  // Moves i past a run of digits and returns its length, noting on the way whether one of them was
  // not 0.
  auto digits = [&] {
    size_t start = i;
    for (; i < n && word[i] >= '0' && word[i] <= '9'; ++i) nonZeroDigit |= word[i] != '0';
    return i - start;
  };
  if (i < n && (word[i] == '+' || word[i] == '-')) ++i;
  size_t whole = digits(), fraction = 0;
  if (i < n && word[i] == '.') {
    ++i;
    fraction = digits();
  }
  const bool zero = !nonZeroDigit;  // the exponent's digits do not count
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  bool ok = whole + fraction > 0;
  if (ok && i < n && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < n && (word[i] == '+' || word[i] == '-')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != n) return refuse(error, "not a number: " + word);
  double d = strtod(word.c_str(), nullptr);
  // "1e400" becomes infinite and "1e-400" becomes 0 despite its nonzero digit, so both are
  // refused; "0e5" is a true zero and passes.
  if (!std::isfinite(d) || !fitsRealNumber(type, d) || (d == 0 && !zero)) return outOfRange(word, type, error);
  *out = d;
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

bool fitsTheHost(size_t size, const std::string &what, std::string *error) {
  if (size <= kLargestSize) return true;
  return refuse(error, what + " is " + std::to_string(size) + " bytes, more than the host's limit of " +
                           std::to_string(kLargestSize));
}

// Bytes given as hex:..., hex@TAG:... or @FILE, with the encoding tag they carry; nothing when the
// word is none of these (plain text), false with `error` when it is one but malformed.
struct Bytes {
  std::string bytes;
  uint32_t encoding = kEncodingNone;
};

// The result has three states, and callers must test both levels: empty for plain text, a held
// false for a failure whose message is already set, a held true when `out` is filled. The plain
// bool from refuse or readWholeFile becomes a held value, not an empty one.
std::optional<bool> rawBytes(const std::string &word, Bytes *out, std::string *error) {
  std::string_view w(word);
  if (w.rfind("hex:", 0) == 0 || w.rfind("hex@", 0) == 0) {
    // Both prefixes are four characters long, so w[3] tells them apart. "hex@0x10:4142" leaves
    // "0x10:4142", which splits at the colon into tag 16 and the digits "4142".
    std::string_view digits = w.substr(4);
    if (w[3] == '@') {
      size_t colon = digits.find(':');
      auto tag = colon == std::string_view::npos ? std::nullopt : readInteger(digits.substr(0, colon));
      auto value = tag ? inRange(*tag, 0, std::numeric_limits<uint32_t>::max()) : std::nullopt;
      // readInteger takes a sign, so "+5" or "-0" would otherwise pass as a tag. Reading digits[0]
      // relies on `value` being set, which means there was a character before the colon.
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

// Empty text gives no items, but empty items between or after commas are kept: "a,,b" gives three
// and "a," gives two. There is no escape, so an item cannot contain a comma.
std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is close to npos, and substr cuts it to the rest of the
    // text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool looksNumeric(const std::string &word) {
  return !word.empty() && (std::strchr("+-.0123456789", word[0]) != nullptr);
}

// A variant as script code would pass one: nil, a number, an array written kind:a,b,c, or text.
bool parseVariant(Host &host, const std::string &word, Value *out, std::string *error) {
  if (word == "nil") return (*out = Value(), true);
  int64_t i;
  double d;
  std::string ignored;
  // A word shaped like an integer is settled here: out of range it is refused, and does not fall
  // through to become a double or text.
  if (readInteger(word)) {
    if (!parseWholeNumber(word, BaseType::Integer, &i, error)) return false;
    return (*out = Value::integer(i), true);
  }
  // Failure is no error here, hence the discarded message: "-x" or "1.5abc" goes on to be treated
  // as text.
  if (looksNumeric(word) && parseRealNumber(word, BaseType::Double, &d, &ignored))
    return (*out = Value::number(d), true);
  static const std::pair<const char *, ArrayElement> kArrays[] = {
      {"int:", ArrayElement::Integer},
      {"double:", ArrayElement::Double},
      {"string:", ArrayElement::String},
      {"object:", ArrayElement::Object},
  };
  // A matching prefix commits the word to being an array, so one bad element refuses the whole
  // word. "int:" alone gives an empty array, and an unlisted prefix is left as text.
  for (auto &[prefix, element] : kArrays) {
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
        case TypeKind::String: v = host.utf8(item); break;
        default:
          // Object elements are class names, each making a new object, or nil for an empty slot.
          if (item != "nil") {
            v = host.newObject(item);
            if (v.isNil()) return refuse(error, "no class named " + item);
          }
          break;
      }
      elements.push_back(std::move(v));
    }
    *out = host.newArray(element, elements);
    return true;
  }
  if (!fitsTheHost(word.size(), "the text", error)) return false;
  *out = host.utf8(word);
  return true;
}

}  // namespace

bool readWholeFile(const std::string &path, std::string *out, std::string *error) {
  if (!wholeWord(path, error)) return false;
  const std::string typed = fromStartingFolder(path);  // not where the plug-in moved to
  struct stat st;
  // The kind is checked before open, because opening a FIFO for reading would block until a writer
  // came.
  if (stat(typed.c_str(), &st) != 0) return refuse(error, "cannot read " + path + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    const char *what = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a file";
    return refuse(error, "cannot read " + path + ": not a regular file (" + what + ")");
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (!fitsTheHost(size_t(st.st_size), path, error)) return false;
  int fd = open(typed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(error, "cannot read " + path + ": " + strerror(errno));
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  bool failed = false;
  // One byte more than the size read before, to notice a file that grew meanwhile.
  char extra;
  for (;;) {
    // Once the buffer is full, reads go to `extra`. For a size of 3, three bytes fill the buffer
    // and the next read should return 0; if it returns 1, the file has grown and is refused.
    char *into = got < bytes.size() ? bytes.data() + got : &extra;
    size_t want = got < bytes.size() ? bytes.size() - got : 1;
    ssize_t n = read(fd, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    if (got >= bytes.size()) {
      // No system call failed here, so errno is set by hand for the shared message below.
      errno = EFBIG;
      failed = true;
      break;
    }
    got += size_t(n);
  }
  // close may change errno, so the cause is saved first.
  int saved = errno;
  close(fd);
  if (failed) return refuse(error, "cannot read " + path + ": " + strerror(saved));
  // A file that shrank after stat ends early; this drops the unused zero bytes at the end.
  bytes.resize(got);
  *out = std::move(bytes);
  return true;
}

bool parseArgument(Host &host, const std::string &word, const TypeRef &type, Value *out, std::string *error) {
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
      auto given = rawBytes(word, &raw, error);
      if (given && !*given) return false;
      // Plain text is tagged UTF-8, while hex: and @FILE bytes carry no encoding unless hex@ gives
      // one. Text that itself starts with "@" has to be written in hex: "@a" is hex:4061.
      if (!given) {
        raw.bytes = word;
        raw.encoding = kEncodingUTF8;
      }
      if (!fitsTheHost(raw.bytes.size(), "the string", error)) return false;
      *out = host.string(raw.bytes, raw.encoding);
      return true;
    }
    case TypeKind::MemoryBlock: {
      if (word == "nil") return (*out = Value(), true);
      // Refused ahead of rawBytes, which would accept the tag, and it would then be lost.
      if (word.rfind("hex@", 0) == 0) return refuse(error, "a memory block has no encoding tag: " + word);
      auto given = rawBytes(word, &raw, error);
      if (given && !*given) return false;
      if (!given) return refuse(error, "a memory block is hex:... or @FILE: " + word);
      if (!fitsTheHost(raw.bytes.size(), "the memory block", error)) return false;
      *out = host.memoryBlock(raw.bytes);
      return true;
    }
    case TypeKind::Variant: return parseVariant(host, word, out, error);
    case TypeKind::Object:
      // Comes before the general object rules because the word is a path here, so "new:X" names a
      // file instead of a class.
      if (type.base == BaseType::FolderItem) {
        *out = word == "nil" ? Value() : makeFolderItem(host, fromStartingFolder(word));
        return true;
      }
      if (word == "nil") return (*out = Value(), true);
      if (word.rfind("new:", 0) == 0) {
        *out = host.newObject(word.substr(4));
        if (out->isNil()) return refuse(error, "no class named " + word.substr(4));
        return true;
      }
      return refuse(error, "an object is new:CLASS or nil: " + word);
  }
  // Reached for kinds with no case above, since each case returns.
  return refuse(error, "this argument type cannot be given on the command line");
}

}  // namespace zkthost
