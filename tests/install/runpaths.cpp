#include "tests/install/runpaths.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

template <typename Ehdr, typename Shdr, typename Dyn>
std::vector<std::string> Read(const std::string &bytes) {
  std::vector<std::string> out;
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
  if (!fits(0, sizeof(Ehdr))) return out;
  Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  if (header.e_shentsize != sizeof(Shdr) || !fits(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Shdr))) return out;
  auto section = [&](size_t i) {
    Shdr s;
    memcpy(&s, bytes.data() + header.e_shoff + i * sizeof(Shdr), sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum || !fits(dynamic.sh_offset, dynamic.sh_size))
      continue;
    Shdr strings = section(dynamic.sh_link);
    if (!fits(strings.sh_offset, strings.sh_size)) continue;
    for (uint64_t at = 0; at + sizeof(Dyn) <= dynamic.sh_size; at += sizeof(Dyn)) {
      Dyn entry;
      memcpy(&entry, bytes.data() + dynamic.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if ((entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) && entry.d_un.d_val < strings.sh_size) {
        const char *text = bytes.data() + strings.sh_offset + entry.d_un.d_val;
        out.emplace_back(text, strnlen(text, strings.sh_size - entry.d_un.d_val));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> SearchPathsOf(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < EI_NIDENT || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (bytes[EI_CLASS] == ELFCLASS64) return Read<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(bytes);
  if (bytes[EI_CLASS] == ELFCLASS32) return Read<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(bytes);
  return std::nullopt;
}

std::vector<std::string> EntriesOf(const std::string &searchPath) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t colon; (colon = searchPath.find(':', start)) != std::string::npos; start = colon + 1)
    out.push_back(searchPath.substr(start, colon - start));
  out.push_back(searchPath.substr(start));
  return out;
}
