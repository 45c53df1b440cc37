// The functions and data a shared object file exports, read from its dynamic table as the
// dynamic loader reads it (PT_DYNAMIC: DT_SYMTAB, DT_STRTAB, and DT_GNU_HASH or DT_HASH for the
// count), without loading it and without trusting its section table.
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
// machine's byte order, or whose dynamic tables do not lie inside it.
std::optional<ElfExports> ReadElfExports(const std::string &path, std::string *error);

}  // namespace zkthost
