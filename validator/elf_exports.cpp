/*
 * Lists the functions and data that a shared object exports, by reading its dynamic symbol table
 * without loading it. ReadElfExports maps the file, checks its identification bytes and picks the
 * 32-bit or 64-bit structures; ReadTables then goes from program headers to dynamic table, to hash
 * table for the symbol count, and last to symbols and names. Any failure puts a reason in *error
 * and yields no list at all, not a partial one.
 */
#include "validator/elf_exports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zkthost {
namespace {

// The file mapped read-only; every offset and size comes from the file itself and is checked
// against its length before it is read.
class FileBytes {
 public:
  explicit FileBytes(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file test below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // An empty file is left out because mmap refuses a length of zero.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && uint64_t(st.st_size) <= SIZE_MAX) {
      void *at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const unsigned char *>(at);
        size_ = size_t(st.st_size);
      }
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
  }
  ~FileBytes() {
    if (data_ != nullptr) munmap(const_cast<unsigned char *>(data_), size_);
  }
  // A copy would unmap the same memory a second time.
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;

  bool mapped() const { return data_ != nullptr; }
  // Compares by subtraction, so that huge values from the file cannot wrap a sum. With 100 bytes,
  // offset 90 and size 20 fail because 20 > 10.
  bool fits(uint64_t offset, uint64_t size) const { return offset <= size_ && size <= size_ - offset; }
  template <typename T>
  bool read(uint64_t offset, T *out) const {
    if (!fits(offset, sizeof(T))) return false;
    std::memcpy(out, data_ + offset, sizeof(T));
    return true;
  }
  // A zero-terminated name inside [tableOffset, tableOffset + tableSize).
  bool name(uint64_t tableOffset, uint64_t tableSize, uint64_t at, std::string *out) const {
    if (!fits(tableOffset, tableSize) || at >= tableSize) return false;
    const char *start = reinterpret_cast<const char *>(data_) + tableOffset + at;
    // The search stops at the table's end, so a name without its terminator is refused.
    const void *end = std::memchr(start, '\0', size_t(tableSize - at));
    if (end == nullptr) return false;
    out->assign(start, static_cast<const char *>(end));
    return true;
  }

 private:
  const unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

// The structures differ by ELF class; Word is the bloom filter's word, 4 bytes in 32-bit files and
// 8 in 64-bit ones.
template <typename Ehdr, typename Phdr, typename Dyn, typename Sym, typename Word>
bool ReadTables(const FileBytes &file, ElfExports *out, std::string *error) {
  auto fail = [&](const char *why) {
    *error = why;
    return false;
  };
  Ehdr header;
  if (!file.read(0, &header)) return fail("the ELF header is cut short");
  // Position-independent executables have this type too and pass.
  if (header.e_type != ET_DYN) return fail("not a shared object");
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0) return fail("no program headers");
  std::vector<Phdr> segments(header.e_phnum);
  for (size_t i = 0; i < segments.size(); ++i)
    if (!file.read(uint64_t(header.e_phoff) + i * sizeof(Phdr), &segments[i]))
      return fail("the program headers lie outside the file");

  // An address of the loaded image as an offset into the file, for `size` bytes from it.
  auto offsetOf = [&](uint64_t address, uint64_t size, uint64_t *offset) {
    // Measured against p_filesz, not the size in memory, since the zero-filled end of a segment
    // has no bytes in the file. A segment at address 0x2000 and offset 0x1000 takes 0x2345 to
    // 0x1345.
    for (const Phdr &p : segments)
      if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz &&
          size <= p.p_filesz - (address - p.p_vaddr)) {
        *offset = p.p_offset + (address - p.p_vaddr);
        return file.fits(*offset, size);
      }
    return false;
  };

  const Phdr *dynamic = nullptr;
  for (const Phdr &p : segments)
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
  if (dynamic == nullptr) return fail("no dynamic segment");
  if (!file.fits(dynamic->p_offset, dynamic->p_filesz)) return fail("the dynamic segment lies outside the file");
  // Zero stands for a missing entry; the symbol size starts at the expected value, so only a
  // differing DT_SYMENT is refused.
  uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Sym), hash = 0, gnuHash = 0;
  // The whole segment was checked above, so the read cannot fail; a partial entry at its end is
  // ignored.
  for (uint64_t at = dynamic->p_offset; at + sizeof(Dyn) <= dynamic->p_offset + dynamic->p_filesz; at += sizeof(Dyn)) {
    Dyn d;
    file.read(at, &d);
    if (d.d_tag == DT_NULL) break;
    switch (d.d_tag) {
      case DT_SYMTAB: symtab = d.d_un.d_ptr; break;
      case DT_STRTAB: strtab = d.d_un.d_ptr; break;
      case DT_STRSZ: strsz = d.d_un.d_val; break;
      case DT_SYMENT: syment = d.d_un.d_val; break;
      case DT_HASH: hash = d.d_un.d_ptr; break;
      case DT_GNU_HASH: gnuHash = d.d_un.d_ptr; break;
      default: break;
    }
  }
  if (symtab == 0 || strtab == 0) return fail("the dynamic table names no symbol or string table");
  if (syment != sizeof(Sym)) return fail("unexpected dynamic symbol size");
  uint64_t strOffset;
  if (!offsetOf(strtab, strsz, &strOffset)) return fail("the dynamic string table lies outside the file");

  // The number of symbols, from the hash table the loader searches.
  uint64_t count = 0, at;
  // The dynamic table gives no symbol count. In the GNU table a bucket holds the index of its
  // chain's first symbol, and chains follow one another in symbol order, so the end of the chain
  // that starts highest is the end of the symbol table.
  if (gnuHash != 0) {
    uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!offsetOf(gnuHash, sizeof head, &at) || !file.read(at, &head))
      return fail("the GNU hash table lies outside the file");
    const uint64_t buckets = at + sizeof head + uint64_t(head[2]) * sizeof(Word);
    if (!file.fits(buckets, uint64_t(head[0]) * 4)) return fail("the GNU hash table lies outside the file");
    uint32_t last = 0;
    for (uint64_t b = 0; b < head[0]; ++b) {
      uint32_t v = 0;
      file.read(buckets + b * 4, &v);
      if (v > last) last = v;
    }
    // With all buckets empty, only the symbols before the first hashed one remain.
    if (last == 0) {
      count = head[1];
    } else {
      // A smaller index would make the subtraction from i below wrap.
      if (last < head[1]) return fail("the GNU hash table is inconsistent");
      const uint64_t chains = buckets + uint64_t(head[0]) * 4;
      // Chain words start at symbol head[1], and a set low bit ends a chain. With head[1] = 5 and
      // last = 9 the walk starts at word 4; if symbol 11 has the first set bit, count is 12.
      for (uint64_t i = last;; ++i) {
        uint32_t v = 0;
        if (!file.read(chains + (i - head[1]) * 4, &v) || !file.fits(0, (i + 1) * sizeof(Sym)))
          return fail("a GNU hash chain runs outside the file");
        if (v & 1) {
          count = i + 1;
          break;
        }
      }
    }
  } else if (hash != 0) {
    uint32_t head[2];  // buckets, chains = symbols
    if (!offsetOf(hash, sizeof head, &at) || !file.read(at, &head)) return fail("the hash table lies outside the file");
    count = head[1];
  } else {
    return fail("the dynamic table has no hash table");
  }
  uint64_t symOffset;
  // Checking the whole table here is what lets the loop ignore the result of its reads.
  if (!offsetOf(symtab, count * sizeof(Sym), &symOffset)) return fail("the dynamic symbol table lies outside the file");
  for (uint64_t i = 0; i < count; ++i) {
    Sym sym;
    file.read(symOffset + i * sizeof(Sym), &sym);
    // Binding is the high four bits and type the low four: 0x12 is a global function.
    const unsigned bind = sym.st_info >> 4, type = sym.st_info & 0xf;
    const unsigned visibility = sym.st_other & 0x3;
    // Undefined symbols are imports. Protected ones stay in, since other modules can still see
    // them.
    if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
        visibility == STV_HIDDEN || visibility == STV_INTERNAL)
      continue;
    std::string name;
    if (!file.name(strOffset, strsz, sym.st_name, &name))
      return fail("a dynamic symbol's name lies outside its name table");
    // Types other than the two function kinds, untyped symbols included, are listed as data.
    if (name.empty()) continue;
    (type == STT_FUNC || type == STT_GNU_IFUNC ? out->functions : out->data).push_back(name);
  }
  return true;
}

}  // namespace

std::optional<ElfExports> ReadElfExports(const std::string &path, std::string *error) {
  const FileBytes file(path);
  if (!file.mapped()) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  unsigned char ident[EI_NIDENT];
  if (!file.read(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    *error = "not an ELF file";
    return std::nullopt;
  }
  // The first byte of a 16-bit 1 tells this machine's byte order. Fields are copied without
  // swapping, so the file's order must match.
  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
  if (ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) {
    *error = "an ELF file of the other byte order";
    return std::nullopt;
  }
  ElfExports out;
  bool ok = false;
  if (ident[EI_CLASS] == ELFCLASS32)
    ok = ReadTables<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Sym, uint32_t>(file, &out, error);
  else if (ident[EI_CLASS] == ELFCLASS64)
    ok = ReadTables<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Sym, uint64_t>(file, &out, error);
  else
    *error = "an ELF file of unknown class";
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zkthost
