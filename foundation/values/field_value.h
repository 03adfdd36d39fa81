// FieldValue: the typed value of one record field. Numbers, both date forms and byte strings shorter than
// the inline area live inside the value, so a record can be walked and converted without heap traffic;
// longer byte strings take a heap copy. A value belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>

#include "foundation/values/rdatetime_types.h"
#include "platform/types.h"

namespace lw::foundation {

struct Variant;

// Type codes. The same numbers are the value-type byte of the wire 'j' field, so a value may carry any
// other code read from the wire; the type member is therefore a plain u32.
enum FieldValueType : u32 {
  kFvUnset = 0,
  kFvNull = 1,
  kFvLong = 4,          // i32
  kFvLong64 = 8,        // i64, low word first
  kFvDouble = 40,       // IEEE double
  kFvBrokenTime = 125,  // BrokenDownTime
  kFvSystemTime = 126,  // SystemTime, or any 16-byte identifier
  kFvBits = 127,        // bit string; length counts bits
  kFvBytes = 128,       // byte string, inline or at an address
  kFvRelative = 129,    // byte string at a distance from the value's own start
};

enum FieldValueSubtype : u32 {
  kFvsRaw = 0,
  kFvsInteger = 1,
  kFvsFloat = 2,
  kFvsBinary = 3,
  kFvsOleDate = 5,          // an OLE automation date held in a Double
  kFvsText = 7,
  kFvsMoney = 260,          // Long64 (or Double) amount in 1/10000 units
  kFvsStamp = 261,          // date-time stamp
  kFvsBytes262 = 262,       // byte forms the string class also takes as they are
  kFvsPreformatted = 263,   // text written out as it stands
  kFvsBytes518 = 518,
  kFvsTextVariant = 519,
};

// Where a byte string lives and how it is given back.
enum FieldValueStorage : u32 {
  kFvStoreAdopted = 1,    // adopted heap block, freed on release
  kFvStoreMalloc = 4,     // block from malloc, freed on release
  kFvStoreBorrowed = 8,   // somebody else's bytes at a distance; never freed here
  kFvStoreInline = 16,    // in the data area, NUL after them
  kFvStoreHeap = 32,      // own heap copy of length + 1 bytes, NUL after them
  // none of 1, 4, 16, 32: the first data word is the distance from the value's start to the bytes
};

class FieldValue {
 public:
  static constexpr i32 kInlineSize = 232;

  // The layout is the record library's: 24 bytes of header, then the data area.
  u32 type;
  u32 subtype;
  u32 storage;
  u32 hint;  // 1, 4 or 5, set only by SetHintFromDigit; nothing reads it
  i32 length;
  alignas(8) u8 data[kInlineSize];

  FieldValue() { Init(); }
  ~FieldValue() { Release(); }
  // Copies go through Assign: a bit-wise copy would share a heap block.
  FieldValue(const FieldValue& other) {
    Init();
    Assign(other);
  }
  FieldValue& operator=(const FieldValue& other) {
    Assign(other);
    return *this;
  }
  // A move takes over the other value's heap block and leaves it unset.
  FieldValue(FieldValue&& other) noexcept;
  FieldValue& operator=(FieldValue&& other) noexcept;

  // ---- Life cycle ----
  // Unset: header words and the first data word 0. Does not release anything.
  void Init();
  // Gives back the storage (see the release rule in field_value.cc); type and subtype stay.
  void Release();
  // A heap block the size of one value, not initialised; Free gives it back; Delete releases a value made
  // on such a block (after Init) and frees the block.
  static FieldValue* Allocate();
  static void Free(FieldValue* block);
  static void Delete(FieldValue* value);
  static void* AllocBlock(u32 size);

  // ---- Setters (each releases the old storage first) ----
  void SetNull();
  void SetLong(i32 v);
  // SetLong for readers' loops: a value that holds no block to give back is set in place, without a call.
  void SetLongInline(i32 v) {
    if (storage & (kFvStoreAdopted | kFvStoreMalloc | kFvStoreBorrowed | kFvStoreHeap)) {
      SetLong(v);
      return;
    }
    length = 0;
    type = kFvLong;
    subtype = kFvsInteger;
    // The value and the zeros of the rest of the first data word, in one store (little-endian).
    const u64 word = static_cast<u32>(v);
    std::memcpy(data, &word, sizeof word);
  }
  void SetLong64(i32 low, i32 high);
  void SetLong64(i64 v);
  void SetMoney(i32 low, i32 high);
  void SetMoney(i64 amount);
  // Two 32-bit words, low first; the pointer need not be aligned.
  void SetMoneyAt(const void* words);
  void SetDouble(f64 v);
  void SetDate(f64 ole_date);
  // Bytes as text (type 128, subtype 7): inline below 232 bytes, else a heap copy; always NUL-terminated.
  // Null data makes the value null (type 1) and leaves the subtype. Data may point into this value.
  // False when the text could not be stored (no memory for the copy, or too long): the value is then null.
  bool SetText(const void* data, u32 n);
  void SetString(const char* s);
  void SetBytes(const void* data, u32 n);  // SetText, then subtype 3
  void SetNow();                            // UTC now as type 126, subtype 261
  void SetGuid(const u8* id16);             // type 126; subtype unchanged
  const u8* SetGuidFrom(const u8* p);       // the 16 bytes after a 4-byte header; returns p
  void SetEmptyRelative();                  // type 129, length 0, distance to its own data area
  void SetHintFromDigit(const char* s);
  void SetSystemTime(const SystemTime& st);  // type 126; subtype unchanged

  // Copies other into this value: numbers and dates whole; byte strings (127, 128, 129) as a fresh copy
  // with subtype 7 (bit strings keep their bit length); any other type leaves this value released.
  // Self-assignment is a no-op.
  void Assign(const FieldValue& other);

  // ---- Getters and predicates ----
  i32 GetLength() const;        // 0 null, 4 Long, 8 Long64/Double, (bits + 7) / 8, else the length field
  i32 GetByteCount() const;     // 0 for null, the bytes of a bit string, else the length field
  u8* GetStoredBytes() const;   // null when the length is 0
  u8* GetData() const;          // data area for numbers and dates; stored bytes for 127-129; else null
  const char* CStr() const;     // stored bytes, or "" when there are none
  void CopyToWords(void* out, u32 words) const;
  i32 IsNull() const { return type < 2; }
  i32 IsText() const;
  i32 IsDate() const;
  i32 IsLong64() const { return type == kFvLong64; }
  i64 GetLong64() const;        // the data area's i64 as it stands
  // The data area's first i32 as it stands. Inline: a column read row after row asks for it every row
  // (field_value_abi.cc keeps the out-of-line copy programs built against 2.1 call).
  i32 GetLongRaw() const {
    i32 v;
    std::memcpy(&v, data, sizeof v);
    return v;
  }
  f64 GetDoubleRaw() const;     // the data area's double as it stands
  SystemTime GetSystemTime() const;        // the first 16 data bytes
  BrokenDownTime GetBrokenTime() const;    // the first 36 data bytes
  i32 IsZero() const;

  // ---- Comparisons ----
  i32 SameAs(const FieldValue& other) const;
  i32 Equals(const FieldValue& other) const;
  i32 EqualsText(const char* s) const;
  i32 StartsWith(const FieldValue& prefix) const;
  u32 Hash() const;

  // ---- Conversions (field_value_convert*.cc) ----
  // Sets the value from a wire field's letter and value bytes. Never reads past n: a field too short for
  // its letter gives null ('j' below 3 bytes leaves the value unchanged).
  void DecodeWire(char letter, const u8* data, i32 n);
  // Appends the compact binary form at *cursor; 1 done (cursor advanced), 0 refused without writing.
  i32 EncodeCompact(u8** cursor, u8* end) const;
  // Text forms; each writes at most size - 1 characters and a NUL. ToText of a date held in a Double
  // converts the value in place to type 126 first.
  i32 ToText(char* out, i32 size);
  i32 GetText(char* out, i32 size) { return ToText(out, size); }
  void ToString(char* out, u32 size) const;
  i32 ToIsoText(char* out, i32 size, i32 form);  // form 1: 'T' between date and time
  void ConvertToText();
  i32 ConvertToSystemTime();
  i32 GetLong() const;
  f64 GetDouble() const;
  i32 EscapeJson(FieldValue* out) const;
  i32 EscapeXmlUtf8(FieldValue* out) const;
  i32 EscapeXml(FieldValue* out) const;
  void FromVariant(const Variant& v);
  void ToVariant(Variant* v, i32 wide) const;
  void Format(const char* picture, char* out, i32* size);
  void DateCode(char* out, u32 size) const;
  void Md5(u8 digest[16]) const;

 private:
  void ReleaseStorage();
  void SetAddress(const void* p);
  const void* GetAddress() const;
};

static_assert(sizeof(FieldValue) == 256);
static_assert(offsetof(FieldValue, data) == 24);

// A value with a name, as the named-field walkers keep them.
struct NamedFieldValue {
  FieldValue value;
  char* name = nullptr;  // own heap copy
  u32 word = 0;          // copied with the name
  u32 reserved = 0;

  NamedFieldValue() = default;
  explicit NamedFieldValue(const NamedFieldValue* other);
  NamedFieldValue(const NamedFieldValue& other) : NamedFieldValue(&other) {}
  NamedFieldValue& operator=(const NamedFieldValue& other);
  ~NamedFieldValue();
  void SetName(const char* text);
};

// The money text of an amount in 1/10000 units: "12.5000", "12.0", "-0.0005" (the fraction is printed in
// full unless it is 0). Writes at most size - 1 characters and a NUL; returns the text's length.
i32 FormatMoneyText(i64 amount, char* out, i32 size);

}  // namespace lw::foundation
