// Fuzz entry of the version-note reader: the bytes stand for a module file.
// fuzz-reaches: lw::exchange::(anonymous namespace)::ScanNotes
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exchange/describe/module_version.h"

namespace {
class MemorySource final : public lw::exchange::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadAt(u64 offset, void* out, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    std::memcpy(out, data_ + offset, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  u16 version[4];
  (void)lw::exchange::FindVersionNote(MemorySource(data, size), version);
  return 0;
}
