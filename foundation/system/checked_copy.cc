#include "foundation/system/checked_copy.h"

#include "foundation/system/pre_crash_report.h"

namespace checked_copy_internal {
void Refuse(const char* label, const void* target, i32 targetLength, const void* source, i32 length) {
  WritePreCrashReport(label != nullptr ? label : "", target, targetLength, source, length);
}
}  // namespace checked_copy_internal

bool CheckCopyArgs(const char* label, const void* target, const void* source, i32 length) {
  if (checked_copy_internal::Acceptable(target, source, length)) return true;
  checked_copy_internal::Refuse(label, target, -2, source, length);
  return false;
}

bool CheckCopyArgsBounded(const char* label, const void* target, i32 capacity, const void* source, i32 length) {
  if (length >= 0 && capacity >= length) return CheckCopyArgs(label, target, source, length);
  checked_copy_internal::Refuse(label, target, capacity, source, length);
  return false;
}
