/*
 * Judges copy arguments and reports refusals without moving a byte; the bounded check settles the
 * capacity first, then leaves the rest to the plain one.
 */
#include "foundation/system/checked_copy.h"

#include "foundation/system/pre_crash_report.h"

namespace lw::foundation {

namespace {
void Refuse(const char* label, const void* target, i32 targetLength, const void* source, i32 length) {
  WritePreCrashReport(label != nullptr ? label : "", target, targetLength, source, length);
}
}  // namespace

bool CheckCopyArgs(const char* label, const void* target, const void* source, i32 length) {
  if (internal::Acceptable(target, source, length)) return true;
  Refuse(label, target, -2, source, length);
  return false;
}

bool CheckCopyArgsBounded(const char* label, const void* target, i32 capacity, const void* source, i32 length) {
  // With capacity 10, length 11 is reported with 10; length 10 to a null target passes here and is
  // reported with -2.
  if (length >= 0 && capacity >= length) return CheckCopyArgs(label, target, source, length);
  Refuse(label, target, capacity, source, length);
  return false;
}

}  // namespace lw::foundation
