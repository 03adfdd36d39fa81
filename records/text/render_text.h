// Small text pieces shared by the XML and JSON renderings of records: numbers in the C locale, the two
// date-time layouts of the wire format unpacked, and the word lists of the fixed-size letters.
#pragma once

#include <string>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::internal {

void AppendI32(std::string* out, i32 v);
void AppendU32(std::string* out, u32 v);
void AppendI64(std::string* out, i64 v);
// "%f" (six decimals) in the C locale, whatever the process locale says. False (nothing written) for
// NaN and the infinities, which have no number text.
bool AppendFixed6(std::string* out, f64 v);
// Signed 32-bit words of a fixed-size value joined by ",": the 'I', 'M', 'Q' and '8' forms. Only whole
// words inside length are read.
void AppendWordList(std::string* out, const u8* data, i32 length, i32 words);

struct DateParts {
  i32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The packed '.' word. signedYear: the six year bits are a two's-complement offset from 2005 (the
// renderers' reading); else they are taken unsigned (2005..2068).
DateParts UnpackPackedDate(u32 word, bool signedYear);
// The 15-byte 'y' value: u16 year (read signed), month, day, hour, minute, second.
DateParts UnpackTimeField(const u8* data);

}  // namespace lw::records::internal
