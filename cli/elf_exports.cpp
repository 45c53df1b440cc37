/*
 * Reads a whole library file into memory and picks the exported names out of its dynamic symbol
 * table. ReadElfExports checks the magic bytes and the byte order, then runs ReadTables with the
 * 32-bit or the 64-bit structures. ReadTables walks the section headers to the symbol table,
 * follows its link to the name table and sorts the names into functions and data. FileBytes holds
 * the contents and does the bounds checks, and a failure at any stage leaves its reason in the
 * caller's error string.
 */
#include "cli/elf_exports.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zkthost {
namespace {

// Every offset and size comes from the file itself: each read is checked against its length.
class FileBytes {
 public:
  explicit FileBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  bool fits(uint64_t offset, uint64_t size) const {
    // Compares by subtraction because offset + size could wrap round. In a file of 100 bytes,
    // offset 96 leaves room for 4 bytes, and a huge size is refused.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <typename T>
  bool read(uint64_t offset, T *out) const {
    if (!fits(offset, sizeof(T))) return false;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(out, bytes_.data() + offset, sizeof(T));
    return true;
  }
  // A zero-terminated name inside [tableOffset, tableOffset + tableSize).
  bool name(uint64_t tableOffset, uint64_t tableSize, uint64_t at, std::string *out) const {
    if (!fits(tableOffset, tableSize) || at >= tableSize) return false;
    const char *start = bytes_.data() + tableOffset + at;
    // The search stops at the table's end, so a last name without its terminator is refused.
    const void *end = std::memchr(start, '\0', tableSize - at);
    if (end == nullptr) return false;
    out->assign(start, static_cast<const char *>(end));
    return true;
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

template <typename Ehdr, typename Shdr, typename Sym>
bool ReadTables(const FileBytes &file, ElfExports *out, std::string *error) {
  Ehdr header;
  if (!file.read(0, &header)) return (*error = "the ELF header is cut short", false);
  if (header.e_type != ET_DYN) return (*error = "not a shared object", false);
  if (header.e_shoff == 0 || header.e_shnum == 0)
    return (*error = "no section table to find the dynamic symbols in", false);
  if (header.e_shentsize != sizeof(Shdr)) return (*error = "unexpected section header size", false);
  auto section = [&](uint64_t index, Shdr *s) {
    return index < header.e_shnum && file.read(header.e_shoff + index * sizeof(Shdr), s);
  };
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Shdr symbols;
    if (!section(i, &symbols)) return (*error = "the section table lies outside the file", false);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    Shdr names;
    if (!section(symbols.sh_link, &names) || names.sh_type != SHT_STRTAB)
      return (*error = "the dynamic symbols have no name table", false);
    if (symbols.sh_entsize != sizeof(Sym) || !file.fits(symbols.sh_offset, symbols.sh_size))
      return (*error = "the dynamic symbol table lies outside the file", false);
    // A partial entry at the end of the table is ignored.
    for (uint64_t at = symbols.sh_offset; at + sizeof(Sym) <= symbols.sh_offset + symbols.sh_size; at += sizeof(Sym)) {
      Sym sym;
      file.read(at, &sym);
      // The binding is in the high four bits and the type in the low four: 0x12 is binding 1,
      // global, and type 2, a function.
      const unsigned bind = sym.st_info >> 4, type = sym.st_info & 0xf;
      const unsigned visibility = sym.st_other & 0x3;
      // Undefined symbols are what the library imports, not what it offers.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
          visibility == STV_HIDDEN || visibility == STV_INTERNAL)
        continue;
      std::string name;
      if (!file.name(names.sh_offset, names.sh_size, sym.st_name, &name))
        return (*error = "a dynamic symbol's name lies outside its name table", false);
      if (name.empty()) continue;
      (type == STT_FUNC || type == STT_GNU_IFUNC ? out->functions : out->data).push_back(name);
    }
    // The first dynamic symbol table found settles the answer.
    return true;
  }
  return (*error = "no dynamic symbol table", false);
}

}  // namespace

std::optional<ElfExports> ReadElfExports(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  FileBytes file{std::string(std::istreambuf_iterator<char>(in), {})};
  unsigned char ident[EI_NIDENT];
  if (!file.read(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    *error = "not an ELF file";
    return std::nullopt;
  }
  // The first byte in memory of the number 1 is 1 on a little-endian machine and 0 on a big-endian
  // one.
  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
  if (ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) {
    *error = "an ELF file of the other byte order";
    return std::nullopt;
  }
  ElfExports out;
  bool ok = false;
  if (ident[EI_CLASS] == ELFCLASS32) ok = ReadTables<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, &out, error);
  else if (ident[EI_CLASS] == ELFCLASS64) ok = ReadTables<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, &out, error);
  else *error = "an ELF file of unknown class";
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zkthost
