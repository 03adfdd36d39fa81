// The file version of a module, from an ELF note of our own that the project's modules carry:
// note owner "RSVER", type 1, four little-endian u16 (major, minor, build, revision). The text form is
// "%d.%d-%d.%d". A module without the note has no version.
#pragma once

#include "platform/module_version_note.h"  // LW_MODULE_VERSION_NOTE
#include "platform/types.h"

namespace lw::exchange {

// Writes the version text of the module file at `path` into buffer; false (buffer unchanged) when the
// file has no version note or cannot be read.
bool ModuleVersionText(const char* path, char* buffer, size_t size);

// Where the reader gets the file's bytes: a file, or memory in tests.
class ByteSource {
 public:
  // n bytes at offset into out; false when they are not all there.
  virtual bool ReadAt(u64 offset, void* out, size_t n) const = 0;

 protected:
  ~ByteSource() = default;
};

// The four version words of the "RSVER" note of the ELF image behind `source`; false when there is
// none, the image is not a 64-bit little-endian ELF file, or a header or note runs outside it.
bool FindVersionNote(const ByteSource& source, u16 version[4]);

}  // namespace lw::exchange
