// The library search paths (DT_RUNPATH and DT_RPATH) written into an ELF file's dynamic section,
// read from the file itself, for either word size.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Each search path of the file as written, colon-separated entries and all; an empty list for an
// ELF file without one, nothing for a file that is not ELF.
std::optional<std::vector<std::string>> SearchPathsOf(const std::string &file);

// The entries of a colon-separated search path, empty ones included.
std::vector<std::string> EntriesOf(const std::string &searchPath);
