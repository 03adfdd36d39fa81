// What a billboard reads from one "BBED" record of the member ring. The ring is written by every
// member (and by anyone who can map the mall), so a record is believed only when it is well formed,
// and every text is cut to the length the exchange itself writes.
#pragma once

#include <string>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

struct MemberFacts {
  std::string id;        // field 100
  i32 state = 0;         // field 101: 1 present, 4 gone
  u32 pid = 0;           // field 102
  std::string section;   // field 105
  std::string doorbell;  // field 110
  i32 listener = 0;      // field 200
  u32 flags = 0;         // field 201
};

// Reads the facts of a "BBED" record held as `record`'s transmit data. False (and *out unspecified)
// when the record is not a well-formed "BBED" record or carries no id text.
bool ReadMemberFacts(records::QornLibClient& record, MemberFacts* out);

// The same over bytes (copied into a record buffer first).
bool ReadMemberFacts(const u8* bytes, size_t n, MemberFacts* out);

// The text of `field` cut to `max` characters, empty when absent.
std::string RecordText(records::QornLibClient& record, u32 field, i32 max);
// The number of `field`, or `absent`.
i32 RecordNumber(records::QornLibClient& record, u32 field, i32 absent);

}  // namespace lw::exchange
