// FieldValue to and from automation variants.
#include "foundation/values/field_value_convert_variant.h"

#include "foundation/values/field_value.h"
#include "foundation/encoding/utf16.h"

namespace lw::foundation {

// Many tags fold into few types: the smaller integers become kFvLong, and empty and null both
// become null, so ToVariant cannot restore the tag a value came in with.
void FieldValue::FromVariant(const Variant& v) {
  switch (v.vt) {
    case kVtEmpty:
    case kVtNull:
      SetNull();
      return;
    case kVtI2: SetLong(v.i2); return;
    case kVtI4: SetLong(v.i4); return;
    case kVtI1: SetLong(v.i1); return;
    case kVtUi1: SetLong(v.ui1); return;
    case kVtUi2: SetLong(v.ui2); return;
    case kVtUi4: SetLong(static_cast<i32>(v.ui4)); return;
    case kVtR4: SetDouble(v.r4); return;
    case kVtR8: SetDouble(v.r8); return;
    case kVtCy: SetMoney(v.cy); return;
    case kVtDate: SetDate(v.date); return;
    case kVtBstr: SetText(v.bytes.data(), static_cast<u32>(v.bytes.size())); return;
    // Automation true is -1 but is stored as 1, so ToVariant later sends it out as a kVtI4 of 1.
    case kVtBool: SetLong(v.boolean ? 1 : 0); return;
    case kVtI8: SetLong64(v.i8v); return;
    default:
      Release();
      type = kFvUnset;
      subtype = kFvsRaw;
      return;
  }
}

// The string payload lies outside the union, so the branches that set another payload must clear
// it themselves. A stored type not listed here leaves *v as it was, earlier tag included.
void FieldValue::ToVariant(Variant* v, i32 wide) const {
  if (!v) return;
  auto date = [&](const SystemTime& st) {
    f64 d = 0.0;
    SystemTimeToOleDate(st, &d);
    v->bytes.clear();
    v->vt = kVtDate;
    v->date = d;
  };
  switch (type) {
    case kFvUnset:
    case kFvNull:
      v->bytes.clear();
      v->vt = kVtNull;
      return;
    case kFvLong:
      v->bytes.clear();
      v->vt = kVtI4;
      v->i4 = GetLongRaw();
      return;
    case kFvLong64:
      v->bytes.clear();
      // Money is tested before the width, so it keeps all 64 bits whatever wide says.
      if (subtype == kFvsMoney) {
        v->vt = kVtCy;
        v->cy = GetLong64();
      } else if (wide >= 1) {
        v->vt = kVtI8;
        v->i8v = GetLong64();
      } else {
        v->vt = kVtI4;
        // Without wide only the low 32 bits go out: 4294967301 (2^32 + 5) becomes 5.
        v->i4 = static_cast<i32>(static_cast<u32>(static_cast<u64>(GetLong64())));
      }
      return;
    case kFvDouble:
      v->bytes.clear();
      if (subtype == kFvsOleDate) {
        v->vt = kVtDate;
        v->date = GetDoubleRaw();
      } else {
        v->vt = kVtR8;
        v->r8 = GetDoubleRaw();
      }
      return;
    case kFvBrokenTime: {
      const SystemTime st = SystemTimeFromBroken(GetBrokenTime());
      date(st);
      return;
    }
    case kFvSystemTime:
      date(GetSystemTime());
      return;
    case kFvBits:
    case kFvBytes:
    case kFvRelative: {
      const u8* p = GetStoredBytes();
      const i32 n = GetLength();
      // Empty text goes out as null, not as an empty string.
      if (!p || n <= 0) {
        v->bytes.clear();
        v->vt = kVtNull;
        return;
      }
      v->vt = kVtBstr;
      v->bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      return;
    }
    default:
      return;
  }
}

// Empty text still gives kVtBstr with no bytes here, where ToVariant gives null.
Variant WideTextVariant(std::u16string_view text) {
  Variant v;
  v.vt = kVtBstr;
  v.bytes = Utf16ToUtf8(text);
  return v;
}

}  // namespace lw::foundation
