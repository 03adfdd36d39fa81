// libFuzzer entry for the decoders of outside input in this folder: wire fields into typed values (and
// their text, compact and escaped forms), and the free-text date parser. The first byte picks the wire
// letter; the rest is the field's value bytes, also handed to the parser as text.
// fuzz-reaches: lw::foundation::OleDateToSystemTime
// fuzz-reaches: lw::foundation::ParseDateText
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"

using namespace lw::foundation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char letter = static_cast<char>(data[0]);
  // An exact-size copy, so any read past the field's end is caught by the sanitizer.
  std::vector<u8> field(data + 1, data + size);
  const i32 n = static_cast<i32>(field.size());
  const u8* bytes = n ? field.data() : nullptr;

  FieldValue v;
  v.DecodeWire(letter, bytes, n);
  char text[256];
  v.ToIsoText(text, sizeof text, 1);
  (void)v.GetLong();
  (void)v.GetDouble();
  (void)v.Hash();
  u8 compact[300];
  u8* cursor = compact;
  (void)v.EncodeCompact(&cursor, compact + sizeof compact);
  FieldValue escaped;
  v.EscapeJson(&escaped);
  v.EscapeXmlUtf8(&escaped);
  v.ToText(text, sizeof text);
  v.ConvertToSystemTime();

  RDateTime dt(SystemTime{});
  dt.Parse(RString(reinterpret_cast<const char*>(bytes), n));
  (void)dt.GetText();
  return 0;
}
