/*
 * Lists the library search paths stored in an ELF file. The entry point checks the magic bytes and
 * lets the class byte choose the 32-bit or 64-bit structures for one shared reader. That reader
 * goes from the section headers to each dynamic section, then to the string table it links to, and
 * copies out the strings its entries point at. Each read is first checked against the file's size.
 */
#include "tests/install/runpaths.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The file's bytes at `offset`, only where all of them are there.
bool ReadAt(int fd, uint64_t fileSize, uint64_t offset, uint64_t size, std::string *out) {
  // The second test subtracts because offset + size could wrap around. With a 100-byte file,
  // offset 90 and size 20, 20 > 10 refuses the read.
  if (offset > fileSize || size > fileSize - offset) return false;
  out->resize(size_t(size));
  size_t done = 0;
  while (done < size) {
    // pread may deliver less than asked, so the loop continues from `done`. A result of 0 is the
    // end of the file and must fail, or the loop would never end.
    const ssize_t n = pread(fd, out->data() + done, size - done, off_t(offset + done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Only the headers, the dynamic section and its strings are read: a build folder holds
// gigabytes of objects and programs.
template <typename Ehdr, typename Shdr, typename Dyn>
std::vector<std::string> Read(int fd, uint64_t fileSize) {
  std::vector<std::string> out;
  std::string bytes;
  if (!ReadAt(fd, fileSize, 0, sizeof(Ehdr), &bytes)) return out;
  Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return out;  // objects have no search path
  std::string sections;
  // section() steps by sizeof(Shdr), so a file with another entry size can't be read with it.
  if (header.e_shentsize != sizeof(Shdr) ||
      !ReadAt(fd, fileSize, header.e_shoff, uint64_t(header.e_shnum) * sizeof(Shdr), &sections))
    return out;
  auto section = [&](size_t i) {
    Shdr s;
    memcpy(&s, sections.data() + i * sizeof(Shdr), sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Shdr dynamic = section(i);
    std::string entries, strings;
    // section() checks no index itself, so sh_link has to be in range before it is used below.
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum ||
        !ReadAt(fd, fileSize, dynamic.sh_offset, dynamic.sh_size, &entries))
      continue;
    Shdr table = section(dynamic.sh_link);
    if (!ReadAt(fd, fileSize, table.sh_offset, table.sh_size, &strings)) continue;
    for (uint64_t at = 0; at + sizeof(Dyn) <= entries.size(); at += sizeof(Dyn)) {
      Dyn entry;
      memcpy(&entry, entries.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      // d_val is an offset into the string table. strnlen stops at the table's end if the last
      // string has no terminator.
      if ((entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) && entry.d_un.d_val < strings.size()) {
        const char *text = strings.data() + entry.d_un.d_val;
        out.emplace_back(text, strnlen(text, strings.size() - entry.d_un.d_val));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> SearchPathsOf(const std::string &file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string ident;
  std::optional<std::vector<std::string>> out;
  if (fstat(fd, &st) == 0 && ReadAt(fd, uint64_t(st.st_size), 0, EI_NIDENT, &ident) &&
      memcmp(ident.data(), ELFMAG, SELFMAG) == 0) {
    // Assigning even an empty list makes `out` hold a value, which tells an ELF file without paths
    // from a file that is not ELF.
    if (ident[EI_CLASS] == ELFCLASS64) out = Read<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(fd, uint64_t(st.st_size));
    if (ident[EI_CLASS] == ELFCLASS32) out = Read<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(fd, uint64_t(st.st_size));
  }
  close(fd);
  return out;
}

std::vector<std::string> EntriesOf(const std::string &searchPath) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a::b" gives "a", "" and "b"; an empty path gives one empty entry.
  for (size_t colon; (colon = searchPath.find(':', start)) != std::string::npos; start = colon + 1)
    out.push_back(searchPath.substr(start, colon - start));
  out.push_back(searchPath.substr(start));
  return out;
}
