// Secrets never reach a crash report through the records it renders or the record bytes it dumps: a
// copy of the record has these values overwritten with '*' (lengths kept, so the layout still reads):
//   - text fields 3 (the password) and 22 of "LGIN" records,
//   - text field 601 of any record,
//   - in field 130 of "ENVR" records (a connection text), the values of PWD= and Password= (up to ';').
// Embedded records are masked alike. Raw stack words are not records and stay as they are.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Masks the record(s) at [record, record + length) in place; bytes that do not form a record are left
// as they are. Never reads or writes outside the range.
void MaskRecordSecrets(u8* record, i32 length);

// Masks the values of "PWD=" and "Password=" (either case) in a connection text, in place.
void MaskConnectionSecrets(u8* text, i32 length);

}  // namespace lw::exchange
