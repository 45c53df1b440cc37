// Values as words: how a zkthost command line or run script gives a value of each declared type
// (read strictly by that type), and the word and script line that give a value back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace zkthost {

// --- Numbers, read and written the same whatever locale the process is in: a plug-in may change
// it, and what zkthost prints and reads must not change with it.

// The number with up to 17 significant digits (as printf's "%.17g" in the C locale): enough that
// every double reads back as itself. "nan", "-nan", "inf" and "-inf" for the numbers without digits.
std::string realNumberText(double d);
// The fewest significant digits that read back as the same number ("2013", "2012.5").
std::string shortestNumberText(double d);
// The number with `decimals` digits after the point ("0.125" for 3), as printf's "%.*f" in the C
// locale; for times and other figures that are shown rather than read back exactly.
std::string fixedNumberText(double d, int decimals);
// A number in decimal notation only: an optional sign, digits with an optional fraction (at
// least one digit in all), an optional exponent; nothing for anything else. The nearest double,
// which is infinite or zero for a number beyond the doubles' range (`tooLarge` / `tooSmall` say).
struct DecimalNumber {
  double value = 0;
  bool tooLarge = false;  // beyond the largest double
  bool tooSmall = false;  // not zero, but nearer zero than the smallest double
};
std::optional<DecimalNumber> readDecimalNumber(std::string_view text);

// --- Reading words.

// The value of `word` as an argument of declared type `type`; false with `error` when the word
// does not give one. A word is read strictly: a number that is malformed or outside its type's
// range, bytes that the host's 32-bit sizes cannot hold, or a file that cannot be read in full is
// refused, never guessed at, truncated or wrapped. Memory that runs out while the value is made
// throws std::bad_alloc, as it does anywhere else in zkthost.
bool readArgument(Host &host, const std::string &word, const TypeRef &type, Value *out, std::string *error);

// Whether `word` holds no NUL byte, which would end a path or a name early; false with `error`
// showing the word, its NUL bytes as \0, otherwise.
bool wholeWord(const std::string &word, std::string *error);

// The bytes of the regular file at `path`, when it can be read in full and is no larger than the
// host's sizes; false with `error` otherwise. Folders, devices and FIFOs are refused unread.
bool readWholeFile(const std::string &path, std::string *out, std::string *error);

// --- Writing words.

// The word that readArgument reads back as `value` for a parameter of type `type`: numbers in
// decimal, strings as hex@TAG:BYTES, memory blocks as hex:BYTES, folder items as their path, a
// variant's number or UTF-8 text, nil as nil. Nothing for a value no word gives back: NaN and
// the infinities, an object or a non-nil array (a word makes a new one), a value of another type.
std::optional<std::string> writeArgument(Host &host, const Value &value, const TypeRef &type);

// A run script's line calling `name` with these words, each quoted where the script's reading of
// a line needs it (blanks, quotes, a leading $, an empty word). `exact` tells whether a script
// reads the line back as this call: not when the name is no call's name (empty, holding a blank,
// starting with $ or #, or "set"), when a word holds a line break or a NUL byte, or when the
// first word is "=", which makes the line an assignment.
std::string scriptLine(std::string_view name, const std::vector<std::string> &words, bool *exact);

}  // namespace zkthost
