// The one checked buffer copy of the library. Every copy of a buffer goes through it: a copy whose
// target, source or length looks wrong is not made but reported (WritePreCrashReport), and the caller
// learns of the refusal through the result so that it does not treat the target as filled.
#pragma once

#include <cstring>

#include "platform/types.h"

namespace lw::foundation {

// The longest copy ever accepted (1,258,291,200 bytes).
constexpr i32 kCheckedCopyMaxLength = 0x4B000000;

// Whether a copy of `length` bytes from `source` to `target` is acceptable:
//   length 0: accepted, nothing else checked;
//   refused: null target or source, negative length, length above kCheckedCopyMaxLength, or a range
//   whose end wraps around the address space or ends exactly at address 0.
// A refusal writes the pre-crash report with (label, target, -2, source, length).
bool CheckCopyArgs(const char* label, const void* target, const void* source, i32 length);

// As CheckCopyArgs when 0 <= length <= capacity; otherwise refused at once with a report that carries the
// capacity in place of -2.
bool CheckCopyArgsBounded(const char* label, const void* target, i32 capacity, const void* source, i32 length);

namespace internal {
// The checks without the report: true when the copy may be made.
inline bool Acceptable(const void* target, const void* source, i32 length) {
  if (length == 0) return true;
  if (target == nullptr || source == nullptr || length < 0 || length > kCheckedCopyMaxLength) return false;
  uintptr_t end = 0;
  auto n = static_cast<uintptr_t>(length);
  if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(target), n, &end) || end == 0) return false;
  if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(source), n, &end) || end == 0) return false;
  return true;
}
}  // namespace internal

// Copies `length` bytes when CheckCopyArgs("", ...) accepts them; returns whether it did (a length of 0
// copies nothing and returns true). Overlapping ranges are copied correctly.
inline bool CheckedCopy(void* target, const void* source, i32 length) {
  if (!internal::Acceptable(target, source, length)) [[unlikely]] {
    return CheckCopyArgs("", target, source, length);  // refuses and reports
  }
  if (length > 0) std::memmove(target, source, static_cast<size_t>(length));
  return true;
}

}  // namespace lw::foundation
