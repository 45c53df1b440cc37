// The functions and data a shared object file exports, read from its dynamic symbol table
// without loading it: what a host that looks entry points up by name could find there.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zkthost {

struct ElfExports {
  std::vector<std::string> functions;  // defined, global or weak, visible functions
  std::vector<std::string> data;       // defined, global or weak, visible objects and others
};

// Nothing, with `error` saying why, for a file that is not an ELF shared object of this
// machine's byte order or whose tables do not fit inside it.
std::optional<ElfExports> ReadElfExports(const std::string &path, std::string *error);

}  // namespace zkthost
