// Words of the zkthost command line read as values of the types their parameters declare. A word
// is read strictly: a number that is malformed or outside its parameter's range, bytes that the
// host's 32-bit sizes cannot hold, or a file that cannot be read in full is refused, never guessed
// at, truncated or wrapped.
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"

namespace zkthost {

// The value of `word` as an argument of declared type `type`; false with `error` when the word
// does not give one.
bool parseArgument(Host &host, const std::string &word, const TypeRef &type, Value *out, std::string *error);

// Whether `word` holds no NUL byte, which would end a path or a name early; false with `error`
// showing the word, its NUL bytes as \0, otherwise.
bool wholeWord(const std::string &word, std::string *error);

// The bytes of the regular file at `path`, when it can be read in full and is no larger than the
// host's sizes; false with `error` otherwise. Folders, devices and FIFOs are refused unread.
bool readWholeFile(const std::string &path, std::string *out, std::string *error);

}  // namespace zkthost
