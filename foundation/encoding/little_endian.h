// Little-endian loads and stores of unaligned words: the one set of helpers for every byte layout that
// files, the wire, shared memory and other processes see. Each goes through memcpy, so the pointer needs
// no alignment; the target is little-endian, as the layouts are.
#pragma once

#include <cstring>

#include "platform/types.h"

namespace lw::foundation {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte layouts are little-endian");

// The value of type T stored at p (T one of the fixed-width integers or f64).
template <class T>
inline T LoadLittleEndian(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline u16 LoadU16(const void* p) { return LoadLittleEndian<u16>(p); }
inline u32 LoadU32(const void* p) { return LoadLittleEndian<u32>(p); }
inline u64 LoadU64(const void* p) { return LoadLittleEndian<u64>(p); }
inline i32 LoadI32(const void* p) { return LoadLittleEndian<i32>(p); }
inline i64 LoadI64(const void* p) { return LoadLittleEndian<i64>(p); }
inline f64 LoadF64(const void* p) { return LoadLittleEndian<f64>(p); }

inline void StoreU16(void* p, u16 v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(void* p, u32 v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU64(void* p, u64 v) { std::memcpy(p, &v, sizeof v); }
inline void StoreI32(void* p, i32 v) { std::memcpy(p, &v, sizeof v); }
inline void StoreI64(void* p, i64 v) { std::memcpy(p, &v, sizeof v); }
inline void StoreF64(void* p, f64 v) { std::memcpy(p, &v, sizeof v); }

// An unsigned number of width bytes (1 to 4), least significant first.
inline u32 LoadUVar(const u8* p, i32 width) {
  u32 v = 0;
  for (i32 i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace lw::foundation
