// The plug-in module's symbol table and segments: method and property tables in read-only
// relocated data, class records writable for the host, and no load-time initialiser of ours.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One symbol table entry. The section name is empty for undefined symbols and for reserved section
// indexes, which name no real section.
struct Symbol {
  std::string name;  // demangled
  uint64_t address;
  uint64_t size;
  std::string section;
};

// One program header, with its size in memory, so zero-filled space beyond the file's contents
// counts too.
struct Segment {
  uint32_t type;
  uint32_t flags;
  uint64_t address;
  uint64_t size;
};

// The result of a read. A non-empty error means the other members may be incomplete, so each test
// asserts on it first.
struct Module {
  std::vector<Symbol> symbols;
  std::vector<Segment> segments;
  std::string error;
};

// Names that are not mangled C++ make __cxa_demangle fail and are returned unchanged. The buffer
// it returns comes from malloc, hence free, which accepts null as well.
std::string Demangled(const char *name) {
  int status = 0;
  char *out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out != nullptr ? out : name;
  free(out);
  return result;
}

// The symbol table (.symtab) and program headers of an ELF file of either class.
template <typename Ehdr, typename Shdr, typename Phdr, typename Sym>
Module Read(const std::string &bytes) {
  Module m;
  // Subtracting instead of adding keeps a huge offset from wrapping round. In a 100-byte file,
  // offset 90 with size 20 fails because 20 exceeds the 10 bytes left.
  auto at = [&](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
  Ehdr header;
  // Headers are copied out with memcpy because the byte string promises no suitable alignment.
  // ReadModule has already checked that there are enough bytes for the larger, 64-bit header.
  memcpy(&header, bytes.data(), sizeof header);
  if (!at(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Shdr)) || !at(header.e_phoff, uint64_t(header.e_phnum) * sizeof(Phdr))) {
    m.error = "headers outside the file";
    return m;
  }
  std::vector<Shdr> sections(header.e_shnum);
  memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Shdr));
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Phdr p;
    memcpy(&p, bytes.data() + header.e_phoff + i * sizeof(Phdr), sizeof p);
    m.segments.push_back({p.p_type, p.p_flags, p.p_vaddr, p.p_memsz});
  }
  // Reads a name from a string table. The search for its terminator stops at the table's end, so
  // an unterminated last name cannot run past it.
  auto text = [&](const Shdr &table, uint32_t offset) -> std::string {
    if (offset >= table.sh_size || !at(table.sh_offset, table.sh_size)) return "";
    const char *start = bytes.data() + table.sh_offset + offset;
    return std::string(start, strnlen(start, table.sh_size - offset));
  };
  const Shdr &names = sections.at(header.e_shstrndx);
  for (const Shdr &s : sections) {
    // For a symbol table, sh_link is the index of the string table that holds its names. The
    // dynamic symbol table has another type and is passed over; it would lack names local to a
    // source file, such as those in unnamed namespaces.
    if (s.sh_type != SHT_SYMTAB || !at(s.sh_offset, s.sh_size) || s.sh_link >= sections.size()) continue;
    for (uint64_t offset = 0; offset + sizeof(Sym) <= s.sh_size; offset += sizeof(Sym)) {
      Sym sym;
      memcpy(&sym, bytes.data() + s.sh_offset + offset, sizeof sym);
      std::string section = sym.st_shndx > 0 && sym.st_shndx < sections.size() ? text(names, sections[sym.st_shndx].sh_name) : "";
      m.symbols.push_back({Demangled(text(sections[s.sh_link], sym.st_name).c_str()), sym.st_value, sym.st_size, section});
    }
  }
  // A stripped module ends up here, so the tests fail with a reason instead of finding nothing to
  // check.
  if (m.symbols.empty()) m.error = "no symbol table";
  return m;
}

Module ReadModule(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {{}, {}, "not an ELF file"};
  // The class byte lies in the part of the header that both layouts share, so it can be read
  // before choosing one.
  if (bytes[EI_CLASS] == ELFCLASS64) return Read<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr, Elf64_Sym>(bytes);
  return Read<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr, Elf32_Sym>(bytes);
}

// Whether [address, address + size) lies inside a segment of this type (and, for a load
// segment, with no write permission).
bool Inside(const Module &m, const Symbol &s, uint32_t type) {
  for (const Segment &seg : m.segments)
    if (seg.type == type && (type != PT_LOAD || (seg.flags & PF_W) == 0) && s.address >= seg.address &&
        s.address + s.size <= seg.address + seg.size)
      return true;
  return false;
}

// The loader may write relocated addresses into a RELRO segment and then protects it, so that
// counts as read-only just like a load segment without write permission.
bool ReadOnlyOnceLoaded(const Module &m, const Symbol &s) { return Inside(m, s, PT_GNU_RELRO) || Inside(m, s, PT_LOAD); }

const Symbol *Find(const Module &m, const std::string &name) {
  for (const Symbol &s : m.symbols) {
    // A table in an unnamed namespace is demangled as "(anonymous namespace)::name".
    const std::string &n = s.name;
    // Entries of size 0, such as undefined symbols, are skipped. The "::" in the suffix keeps
    // whole names apart: "WriterClass" matches "(anonymous namespace)::WriterClass" but not
    // "OtherWriterClass". The first match wins.
    if (s.size > 0 && (n == name || (n.size() >= name.size() + 2 && n.compare(n.size() - name.size() - 2, std::string::npos, "::" + name) == 0)))
      return &s;
  }
  return nullptr;
}

}  // namespace

TEST(ConstantTables, MethodAndPropertyTablesAreReadOnlyOnceLoaded) {
  Module m = ReadModule(ZKT_PLUGIN_MODULE);
  ASSERT_TRUE(m.error.empty()) << m.error;
  const char *tables[] = {"globalMethodsZKT",    "folderitemMethods",    "StyleDataProperties", "StyleDataListProperties",
                          "StyleDataListMethods", "timezoneProperties",  "ReaderSharedMethods", "WriterSharedMethods"};
  for (const char *name : tables) {
    const Symbol *s = Find(m, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_TRUE(ReadOnlyOnceLoaded(m, *s)) << name << " is in " << s->section;
    EXPECT_NE(s->section, ".bss") << name << " would be built by code at load time";
  }
}

TEST(ConstantTables, ClassRecordsStayWritableForTheHost) {
  Module m = ReadModule(ZKT_PLUGIN_MODULE);
  ASSERT_TRUE(m.error.empty()) << m.error;
  for (const char *name : {"WriterClass", "ReaderClass", "StyleDataClass", "StyleDataListClass", "timezoneClass", "folderitemClass"}) {
    const Symbol *s = Find(m, name);
    ASSERT_NE(s, nullptr) << name;
    // Inside neither a RELRO segment nor a load segment without write permission, the record can
    // still be changed after loading.
    EXPECT_FALSE(ReadOnlyOnceLoaded(m, *s)) << name << " is in " << s->section;
    EXPECT_EQ(s->section, ".data") << name << ": its words are given, not computed at load time";
  }
}

TEST(ConstantTables, NoCodeOfOursRunsAtLoadTime) {
  Module m = ReadModule(ZKT_PLUGIN_MODULE);
  ASSERT_TRUE(m.error.empty()) << m.error;
  // GCC and Clang give this prefix to the function that runs a source file's dynamic initialisers.
  // It is not a mangled name, so Demangled leaves it intact, and rfind with position 0 matches
  // only at the start.
  for (const Symbol &s : m.symbols) EXPECT_NE(s.name.rfind("_GLOBAL__sub_I_", 0), 0u) << s.name;
}
