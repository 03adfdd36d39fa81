/*
 * Reads a module's version by walking its ELF file from the header to the program headers to the
 * note segments. ModuleVersionText opens the file and formats the result, FindVersionNote picks
 * the segments through a ByteSource, and ScanNotes checks the notes in memory. Sizes taken from
 * the file are bounded before use, as its content may be anything.
 */
#include "exchange/describe/module_version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lw::exchange {

namespace {

// Bounds on what a module may make us read: program headers and the bytes of its note segments.
constexpr u16 kMaxProgramHeaders = 512;
constexpr u64 kMaxNoteBytes = 64 * 1024;

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool ReadAt(u64 offset, void* out, size_t n) const override {
    auto* p = static_cast<char*>(out);
    // pread may return fewer bytes than asked, hence the loop; end of file (0) is a failure even
    // when part was read.
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      offset += static_cast<u64>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

u32 Align4(u32 n) { return (n + 3u) & ~3u; }

bool ScanNotes(const u8* notes, u64 size, u16 version[4]) {
  u64 at = 0;
  while (size - at >= 12) {
    u32 nameSize = 0, descSize = 0, type = 0;
    std::memcpy(&nameSize, notes + at, 4);
    std::memcpy(&descSize, notes + at + 4, 4);
    std::memcpy(&type, notes + at + 8, 4);
    at += 12;
    const u64 nameRoom = Align4(nameSize), descRoom = Align4(descSize);
    // The raw sizes are tested too because Align4 wraps: 0xFFFFFFFD rounds to 0 and would pass the
    // room test alone.
    if (nameSize > size || descSize > size || nameRoom > size - at) return false;
    const u8* name = notes + at;
    at += nameRoom;
    if (descRoom > size - at) return false;
    const u8* desc = notes + at;
    at += descRoom;
    // The name length counts the terminator: RSVER is 6 bytes, padded to 8, so a note with 8
    // descriptor bytes takes 12 + 8 + 8 = 28.
    if (type == 1 && nameSize == 6 && std::memcmp(name, "RSVER", 6) == 0 && descSize >= 8) {
      for (int i = 0; i < 4; ++i) std::memcpy(&version[i], desc + 2 * i, 2);
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindVersionNote(const ByteSource& source, u16 version[4]) {
  Elf64_Ehdr header;
  if (!source.ReadAt(0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum > kMaxProgramHeaders) {
    return false;
  }
  u8 notes[kMaxNoteBytes];
  for (u16 i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!source.ReadAt(header.e_phoff + static_cast<u64>(i) * sizeof ph, &ph, sizeof ph)) return false;
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNoteBytes) continue;
    // An unreadable note segment is skipped, while an unreadable program header ends the search.
    if (!source.ReadAt(ph.p_offset, notes, static_cast<size_t>(ph.p_filesz))) continue;
    if (ScanNotes(notes, ph.p_filesz, version)) return true;
  }
  return false;
}

bool ModuleVersionText(const char* path, char* buffer, size_t size) {
  if (path == nullptr || buffer == nullptr || size == 0) return false;
  // O_NONBLOCK keeps open from waiting when the path names a FIFO.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  u16 v[4] = {};
  const bool found = FindVersionNote(FileSource(fd), v);
  ::close(fd);
  if (!found) return false;
  char text[32];
  // Formatting into a local array leaves the caller's buffer untouched on failure. The longest
  // text, with 65535 four times, has 23 characters.
  const int n = std::snprintf(text, sizeof text, "%u.%u-%u.%u", v[0], v[1], v[2], v[3]);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  return true;
}

}  // namespace lw::exchange
