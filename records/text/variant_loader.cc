// SetFromVariant: the transmit record loaded from a typed value holding it as Base64
// text, as raw bytes or as posstring text, and accepted only when it is a sound record.
#include "records/text/variant_loader.h"

#include <vector>

#include "foundation/encoding/base64.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/posstring.h"
#include "records/tools/record_checks.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr i32 kFormBase64 = 0;
constexpr i32 kFormBytes = 2;
constexpr i32 kFormPosString = 6;

// How many bytes of the value are the record: by its type, never more than the value holds.
i32 ValueByteCount(const FieldValue& v) {
  i32 n;
  switch (v.type) {
    case kFvNull: return 0;
    case kFvBits: n = v.length > 0 ? static_cast<i32>((static_cast<i64>(v.length) + 7) / 8) : 0; break;
    case kFvLong: return 4;
    case kFvLong64:
    case kFvDouble: return 8;
    default: n = v.length > 0 ? v.length : 0; break;
  }
  // Only byte strings live outside the value; everything else is its data area.
  if (v.type != kFvBits && v.type != kFvBytes && v.type != kFvRelative && n > FieldValue::kInlineSize) {
    n = FieldValue::kInlineSize;
  }
  return n;
}

}  // namespace

i32 SetFromVariant(QornLibClient& client, i32 form, const FieldValue* value) {
  client.Clear();
  if (form != kFormBase64 && form != kFormBytes && form != kFormPosString) return -1;
  if (!value) return 0;
  if (form == kFormPosString) {
    RString text;
    text.AssignValue(*value);
    FromPosString(client, reinterpret_cast<const u8*>(text.GetText()), text.GetLength(), nullptr);
  } else if (form == kFormBase64) {
    RString text;
    text.AssignValue(*value);
    if (text.GetLength() < 3) return 0;
    text.DecodeBase64();
    std::vector<u8> bytes(reinterpret_cast<const u8*>(text.GetText()),
                          reinterpret_cast<const u8*>(text.GetText()) + text.GetLength());
    client.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
  } else {
    i32 n = ValueByteCount(*value);
    const u8* data = value->GetData();
    if (!data) n = 0;
    std::vector<u8> bytes(data, data + n);
    client.AttachTxBuffer(bytes.data(), n, 1);
  }
  // A record of 1 to 7 bytes, a length word that does not match, a field outside the record: refused.
  if (IsValidRecord(client)) return 1;
  client.Clear();
  return 0;
}

}  // namespace lw::records
