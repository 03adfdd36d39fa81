/*
 * Turns one member record into a MemberFacts, with a default for each number that is missing. Both
 * forms of ReadMemberFacts go through the same checks, in the order length, tag, record structure
 * and id, before the remaining fields are read.
 */
#include "exchange/billboard/member_record.h"

#include <cstring>
#include <vector>

#include "exchange/billboard/billboard_layout.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {

using namespace billboard;

std::string RecordText(records::QornLibClient& record, u32 field, i32 max) {
  // The extra byte leaves room for a terminator after max characters; strnlen bounds the result to
  // max even if none is found.
  std::vector<char> buffer(static_cast<size_t>(max) + 1, '\0');
  if (record.GetText(field, buffer.data(), max + 1, 1) == 0) return std::string();
  return std::string(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(max)));
}

i32 RecordNumber(records::QornLibClient& record, u32 field, i32 absent) {
  i32 value = 0;
  return record.GetLong(field, &value, 0) ? value : absent;
}

bool ReadMemberFacts(records::QornLibClient& record, MemberFacts* out) {
  if (record.GetTxLength() < 8 || std::memcmp(record.GetTxBuffer(), "BBED", 4) != 0) return false;
  if (!IsValidRecord(record)) return false;
  out->id = RecordText(record, kBbedId, 64);
  if (out->id.empty()) return false;
  out->state = RecordNumber(record, kBbedState, 0);
  out->pid = static_cast<u32>(RecordNumber(record, kBbedPid, 0));
  out->section = RecordText(record, kBbedSection, 131);
  out->doorbell = RecordText(record, kBbedDoorbell, 87);
  out->listener = RecordNumber(record, kBbedListener, 0);
  out->flags = static_cast<u32>(RecordNumber(record, kBbedFlags, 0));
  return true;
}

bool ReadMemberFacts(const u8* bytes, size_t n, MemberFacts* out) {
  // The length is passed on as an i32, so a larger size is refused before the cast.
  if (n < 8 || n > INT32_MAX) return false;
  records::QornLibClient record;
  record.AttachTxBuffer(const_cast<u8*>(bytes), static_cast<i32>(n), 1);
  return ReadMemberFacts(record, out);
}

}  // namespace lw::exchange
