/*
 * Holds one tagged value that may be a number, a date, a bit string or a byte string. The type
 * says how the data area is read, the subtype refines its meaning, and the storage bits say where
 * bytes live and who frees them. Setters give up the old storage and write new tags; getters,
 * comparisons and Hash then choose their path by those tags, so the tags and the data area must
 * change together. NamedFieldValue adds an owned name to such a value.
 */
#include "foundation/values/field_value.h"

#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/encoding/little_endian.h"
#include "foundation/system/allocation.h"
#include "foundation/values/rdatetime_clock.h"

namespace lw::foundation {

namespace {

// The inline buffer is only byte-aligned: typed reads of it go through memcpy.
template <typename T>
T LoadInline(const u8* bytes) {
  T v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Address and distance words are pointer-wide on this target.
using Word = std::intptr_t;

bool IsByteStringType(u32 t) { return t == kFvBits || t == kFvBytes || t == kFvRelative; }

// Types whose whole value is copied by Assign.
bool IsWholeCopyType(u32 t) {
  return t == kFvUnset || t == kFvNull || t == kFvLong || t == kFvLong64 || t == kFvDouble ||
         t == kFvBrokenTime || t == kFvSystemTime;
}

// With one of these bits set, the first word of data is the address of a block this value must
// free.
constexpr u32 kOwningBits = kFvStoreAdopted | kFvStoreHeap | kFvStoreMalloc;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Life cycle

void FieldValue::Init() {
  // Overwrites the fields without freeing anything, so a value that owns a block must go through
  // Release first. Only the first word of data is cleared.
  type = 0;
  subtype = 0;
  storage = 0;
  hint = 0;
  length = 0;
  std::memset(data, 0, sizeof(Word));
}

void FieldValue::SetAddress(const void* p) {
  Word w = reinterpret_cast<Word>(p);
  std::memcpy(data, &w, sizeof w);
}

const void* FieldValue::GetAddress() const {
  Word w;
  std::memcpy(&w, data, sizeof w);
  return reinterpret_cast<const void*>(w);
}

// The release rule: owned blocks are freed and storage cleared; borrowed bytes are only forgotten; inline
// and distance storage keep their bit (the next setter decides what they become).
void FieldValue::ReleaseStorage() {
  if (storage & (kFvStoreAdopted | kFvStoreHeap)) {
    FreeBlock(const_cast<void*>(GetAddress()));
    storage = 0;
  } else if (storage & kFvStoreMalloc) {
    FreeBlock(const_cast<void*>(GetAddress()));
    storage = 0;
  } else if (storage & kFvStoreBorrowed) {
    storage = 0;
  }
}

// Leaves type, subtype and hint as they were; a setter that calls this must write its own tags
// afterwards. Zeroing the address word keeps a freed block from being reached again.
void FieldValue::Release() {
  ReleaseStorage();
  length = 0;
  SetAddress(nullptr);
}

FieldValue::FieldValue(FieldValue&& other) noexcept {
  // The assignment below releases this value first, which reads storage, so the fields need valid
  // contents by then.
  Init();
  *this = std::move(other);
}

FieldValue& FieldValue::operator=(FieldValue&& other) noexcept {
  if (this == &other) return *this;
  // An owned block changes hands by copying the whole value. The source is then wiped without a
  // release, since freeing there would leave this value with a dead address.
  if (other.storage & kOwningBits) {
    Release();
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.storage = 0;
    other.Init();
  } else {
    // Inline and distance forms are relative to the value itself: copy them the ordinary way.
    Assign(other);
    other.Release();
    other.Init();
  }
  return *this;
}

// Returns raw memory: no constructor runs. The setters read storage to decide what to free, so the
// fields must be valid before the first of them is called.
FieldValue* FieldValue::Allocate() { return static_cast<FieldValue*>(AllocateBlock(sizeof(FieldValue))); }

// Gives back only the memory of the value itself; Delete also releases the block the value may
// own.
void FieldValue::Free(FieldValue* block) { FreeBlock(block); }

void FieldValue::Delete(FieldValue* value) {
  if (!value) return;
  value->Release();
  FreeBlock(value);
}

// A request for 0 bytes is raised to 1.
void* FieldValue::AllocBlock(u32 size) { return AllocateBlock(size ? size : 1); }

// ---------------------------------------------------------------------------------------------------------
// Setters

void FieldValue::SetNull() {
  Release();
  type = kFvNull;
  subtype = kFvsRaw;
}

void FieldValue::SetLong(i32 v) {
  Release();
  type = kFvLong;
  subtype = kFvsInteger;
  // Release has zeroed the whole word, so the four bytes after the number are 0.
  std::memcpy(data, &v, sizeof v);
}

void FieldValue::SetLong64(i64 v) {
  Release();
  type = kFvLong64;
  subtype = kFvsInteger;
  std::memcpy(data, &v, sizeof v);
}

void FieldValue::SetLong64(i32 low, i32 high) {
  // Going through u32 keeps a negative low half from spreading its sign into the high half: low -1
  // and high 0 give 4294967295, not -1.
  SetLong64(static_cast<i64>((static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(low)));
}

void FieldValue::SetMoney(i64 amount) {
  SetLong64(amount);
  // Must follow SetLong64, which marks the value as a plain integer.
  subtype = kFvsMoney;
}

void FieldValue::SetMoney(i32 low, i32 high) {
  SetLong64(low, high);
  subtype = kFvsMoney;
}

void FieldValue::SetMoneyAt(const void* words) {
  // Both words are read before the setter releases anything, so the source needs no alignment and
  // may lie in this value's own storage.
  u32 w[2];
  std::memcpy(w, words, sizeof w);
  SetMoney(static_cast<i32>(w[0]), static_cast<i32>(w[1]));
}

void FieldValue::SetDouble(f64 v) {
  Release();
  type = kFvDouble;
  subtype = kFvsFloat;
  std::memcpy(data, &v, sizeof v);
}

void FieldValue::SetDate(f64 ole_date) {
  SetDouble(ole_date);
  subtype = kFvsOleDate;
}

// Stores a copy of n bytes with a NUL after them, inline when both fit and in a heap block
// otherwise. A null source gives kFvNull and counts as success; a length or allocation failure
// also leaves kFvNull but returns false.
bool FieldValue::SetText(const void* src, u32 n) {
  if (!src) {
    Release();
    type = kFvNull;
    return true;
  }
  // The source may lie inside this value (its inline area or its heap copy), so the new bytes are put in
  // place before the old storage is given back.
  if (n < static_cast<u32>(kInlineSize)) {
    // Writing into data destroys the address of the old block, so the address and its storage bits
    // are saved first and the block is freed only after the move.
    u32 old_storage = storage;
    const void* old_block = GetAddress();
    std::memmove(data, src, n);
    data[n] = 0;
    if (old_storage & (kOwningBits)) FreeBlock(const_cast<void*>(old_block));
    storage = kFvStoreInline;
  } else {
    if (n >= INT32_MAX) {  // the length field is an i32
      Release();
      type = kFvNull;
      return false;
    }
    u8* block = static_cast<u8*>(AllocateBlock(static_cast<size_t>(n) + 1));
    if (!block) {
      Release();
      type = kFvNull;
      return false;
    }
    // The source may be in the old block, so the copy comes before ReleaseStorage, and the new
    // address is written after it because the release still needs the old one.
    std::memcpy(block, src, n);
    block[n] = 0;
    ReleaseStorage();
    SetAddress(block);
    storage = kFvStoreHeap;
  }
  type = kFvBytes;
  subtype = kFvsText;
  length = static_cast<i32>(n);
  return true;
}

void FieldValue::SetString(const char* s) {
  if (!s) {
    SetNull();
    return;
  }
  SetText(s, static_cast<u32>(std::strlen(s)));
}

void FieldValue::SetBytes(const void* src, u32 n) {
  SetText(src, n);
  // SetText marks the bytes as text, so the binary mark comes after it; a null source stays a
  // plain kFvNull.
  if (src) subtype = kFvsBinary;
}

void FieldValue::SetSystemTime(const SystemTime& st) {
  Release();
  type = kFvSystemTime;
  std::memcpy(data, &st, sizeof st);
}

void FieldValue::SetNow() {
  SetSystemTime(EpochMsToSystemTime(RDateTimeNowMs(), 0));
  // SetSystemTime does not write the subtype, so the stamp mark is added here.
  subtype = kFvsStamp;
}

// The 16 bytes share the type kFvSystemTime, so IsDate also answers yes for them. They are copied
// aside first because Release could free the block they lie in.
void FieldValue::SetGuid(const u8* id16) {
  u8 copy[16];
  std::memcpy(copy, id16, 16);
  Release();
  type = kFvSystemTime;
  std::memcpy(data, copy, 16);
}

// The id starts 4 bytes after p; the returned pointer is p itself, not moved past what was read.
const u8* FieldValue::SetGuidFrom(const u8* p) {
  SetGuid(p + 4);
  return p;
}

void FieldValue::SetEmptyRelative() {
  Release();
  type = kFvRelative;
  // With length 0, GetStoredBytes returns null before it looks at the distance.
  length = 0;
  Word distance = static_cast<Word>(offsetof(FieldValue, data));
  std::memcpy(data, &distance, sizeof distance);
  std::memset(data + sizeof(Word), 0, sizeof(Word));
}

void FieldValue::SetHintFromDigit(const char* s) {
  // Any other first character, or a null pointer, leaves the hint as it was: "4" sets 4, "2"
  // changes nothing.
  if (s && (s[0] == '1' || s[0] == '4' || s[0] == '5')) hint = static_cast<u32>(s[0] - '0');
}

void FieldValue::Assign(const FieldValue& other) {
  if (this == &other) return;
  // These values sit entirely in the data area, so a plain copy of the fields is complete, hint
  // included. With an owned or borrowed block it would leave two values holding one address, so
  // such a source takes the copying path below.
  if (IsWholeCopyType(other.type) && !(other.storage & (kOwningBits | kFvStoreBorrowed))) {
    Release();
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    return;
  }
  if (IsByteStringType(other.type) || IsWholeCopyType(other.type)) {
    // A byte string (or a date/number type that a wire field filled with a heap block): a fresh copy.
    u32 n = static_cast<u32>(other.type == kFvBits ? other.GetLength() : other.GetByteCount());
    const u8* bytes = other.GetStoredBytes();
    if (!bytes) n = 0;
    SetText(bytes ? static_cast<const void*>(bytes) : "", n);
    if (IsWholeCopyType(other.type)) {
      // SetText has tagged the copy as text bytes, so the source's own tags and length are put
      // back.
      type = other.type;
      subtype = other.subtype;
      length = other.length;
      return;
    }
    type = other.type;
    subtype = kFvsText;
    // SetText stored the byte count, but a bit string's length counts bits: 9 bits are copied as 2
    // bytes and the length goes back to 9.
    if (other.type == kFvBits) length = other.length;
    return;
  }
  Release();
}

// ---------------------------------------------------------------------------------------------------------
// Getters

i32 FieldValue::GetLength() const {
  switch (type) {
    case kFvNull:
      return 0;
    case kFvLong:
      return 4;
    case kFvLong64:
    case kFvDouble:
      return 8;
    case kFvBits:
      // Rounds bits up to whole bytes, 9 giving 16 / 8 = 2. The sum is done in i64 because adding
      // 7 to a length near the i32 limit would overflow.
      return static_cast<i32>((static_cast<i64>(length) + 7) / 8);
    default:
      return length;
  }
}

// A bit string counts bits in its length field; its bytes are what it holds.
i32 FieldValue::GetByteCount() const {
  if (type == kFvNull) return 0;
  return type == kFvBits ? GetLength() : length;
}

u8* FieldValue::GetStoredBytes() const {
  // Empty strings give null even when inline storage exists, so callers must handle null.
  // Otherwise the inline bit is tested first, then the owning bits; what remains is read as a
  // distance from the start of this value.
  if (length == 0) return nullptr;
  if (storage & kFvStoreInline) return const_cast<u8*>(data);
  if (storage & kOwningBits) return static_cast<u8*>(const_cast<void*>(GetAddress()));
  Word distance;
  std::memcpy(&distance, data, sizeof distance);
  return const_cast<u8*>(reinterpret_cast<const u8*>(this)) + distance;
}

u8* FieldValue::GetData() const {
  switch (type) {
    case kFvLong:
    case kFvLong64:
    case kFvDouble:
    case kFvBrokenTime:
    case kFvSystemTime:
      return const_cast<u8*>(data);
    case kFvBits:
    case kFvBytes:
    case kFvRelative:
      return GetStoredBytes();
    default:
      return nullptr;
  }
}

// Never returns null: an empty value gives "". Bytes stored by SetText end in a NUL, but a zero
// byte inside them ends the C string early.
const char* FieldValue::CStr() const {
  const u8* p = length > 0 ? GetStoredBytes() : nullptr;
  return p ? reinterpret_cast<const char*>(p) : "";
}

void FieldValue::CopyToWords(void* out, u32 words) const {
  if (type == kFvNull) {
    std::memset(out, 0, static_cast<size_t>(words) * 4);
  } else if (type == kFvLong) {
    if (words > 1) std::memset(out, 0, static_cast<size_t>(words) * 4);
    if (words > 0) std::memcpy(out, data, 4);
  } else if (IsByteStringType(type)) {
    // Copies at most the room given: 10 bytes into 2 words copies 8. A shorter string leaves the
    // rest of out untouched, unlike the null and kFvLong cases, which clear it.
    i64 n = std::min<i64>(static_cast<i64>(words) * 4, GetLength());
    const u8* p = GetStoredBytes();
    if (n > 0 && p) std::memcpy(out, p, static_cast<size_t>(n));
  }
}

i32 FieldValue::IsText() const {
  return subtype == kFvsText || subtype == kFvsPreformatted || subtype == kFvsTextVariant ||
         type == kFvRelative;
}

i32 FieldValue::IsDate() const {
  return type == kFvBrokenTime || type == kFvSystemTime || subtype == kFvsOleDate || subtype == kFvsStamp;
}

i64 FieldValue::GetLong64() const { return LoadInline<i64>(data); }

f64 FieldValue::GetDoubleRaw() const { return LoadInline<f64>(data); }

SystemTime FieldValue::GetSystemTime() const { return LoadInline<SystemTime>(data); }

BrokenDownTime FieldValue::GetBrokenTime() const { return LoadInline<BrokenDownTime>(data); }

i32 FieldValue::IsZero() const {
  switch (type) {
    case kFvUnset:
    case kFvNull:
      return 1;
    case kFvLong:
      return GetLongRaw() == 0;
    case kFvDouble:
      return GetDoubleRaw() == 0.0;
    case kFvBrokenTime:
      return GetBrokenTime().day == 0;
    case kFvSystemTime:
      return GetSystemTime().month == 0;
    case kFvBytes:
    case kFvRelative:
      return length == 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Comparisons

namespace {

// Doubles that differ in their last bits but print alike to ten decimals count as the same amount.
bool DoublesSame(f64 a, f64 b) {
  if (a == b) return true;
  // Truncating NaN, infinities or values beyond the i64 range is undefined; such values are only the
  // same when they compare equal, which they did not.
  constexpr f64 kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) >= kLimit || std::fabs(b) >= kLimit)
    return false;
  // The whole parts must match before the digits are compared, so 0.99999999999 and 1.0 differ
  // although both print as 1.0000000000.
  if (static_cast<i64>(a) != static_cast<i64>(b)) return false;
  // Below 2^63 the text needs at most a sign, 19 digits, the point and 10 decimals, 31 characters,
  // so the conversion cannot run out of room.
  char ta[400], tb[400];
  auto ra = std::to_chars(ta, ta + sizeof ta, a, std::chars_format::fixed, 10);
  auto rb = std::to_chars(tb, tb + sizeof tb, b, std::chars_format::fixed, 10);
  return (ra.ptr - ta) == (rb.ptr - tb) && std::memcmp(ta, tb, static_cast<size_t>(ra.ptr - ta)) == 0;
}

}  // namespace

i32 FieldValue::SameAs(const FieldValue& other) const {
  // A type or subtype of 0 on either side matches anything here; the type of this value then
  // decides how the contents are compared.
  if (type != 0 && other.type != 0 && type != other.type) return 0;
  if (subtype != 0 && other.subtype != 0 && subtype != other.subtype) return 0;
  switch (type) {
    case kFvUnset:
    case kFvBytes:
    case kFvRelative: {
      i32 n = GetByteCount();
      if (n != other.GetByteCount()) return 0;
      if (n <= 0) return 1;
      const u8* a = GetStoredBytes();
      const u8* b = other.GetStoredBytes();
      if (!a || !b) return a == b;
      return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    }
    case kFvNull:
      return 1;
    case kFvLong:
      return GetLongRaw() == other.GetLongRaw();
    case kFvLong64:
      return GetLong64() == other.GetLong64();
    case kFvDouble:
      return DoublesSame(GetDoubleRaw(), other.GetDoubleRaw());
    case kFvBrokenTime:
      return std::memcmp(data, other.data, sizeof(BrokenDownTime)) == 0;
    case kFvSystemTime:
      return std::memcmp(data, other.data, 16) == 0;
    case kFvBits: {
      // Equal byte counts are not enough: 9 and 10 bits both take 2 bytes.
      if (length != other.length) return 0;
      i32 n = GetLength();
      if (n <= 0) return 1;
      const u8* a = GetStoredBytes();
      const u8* b = other.GetStoredBytes();
      if (!a || !b) return a == b;
      return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    }
    default:
      return 0;
  }
}

// Looser than SameAs: when either side is a kFvLong, both are compared through GetLong, and an
// empty kFvBytes value equals a null one on the right.
i32 FieldValue::Equals(const FieldValue& other) const {
  if (SameAs(other)) return 1;
  if (type == kFvLong || other.type == kFvLong) return GetLong() == other.GetLong();
  return type == kFvBytes && length == 0 && other.IsNull();
}

i32 FieldValue::EqualsText(const char* s) const {
  // Bytes marked with another subtype, such as binary, do not match even when their contents are
  // the same.
  if (subtype != kFvsText || !s) return 0;
  size_t n = std::strlen(s);
  if (length < 0 || static_cast<size_t>(length) != n) return 0;
  if (n == 0) return 1;
  const u8* p = GetStoredBytes();
  return p && std::memcmp(p, s, n) == 0;
}

i32 FieldValue::StartsWith(const FieldValue& prefix) const {
  if (prefix.IsNull()) return 0;
  // Byte counts, not length fields: a bit string's length counts bits.
  i32 pn = prefix.GetByteCount();
  // A null or empty prefix counts as no match, not as a match with everything.
  if (pn <= 0) return 0;
  i32 n = GetByteCount();
  if (pn > n) return 0;
  const u8* a = GetStoredBytes();
  const u8* b = prefix.GetStoredBytes();
  return a && b && std::memcmp(a, b, static_cast<size_t>(pn)) == 0;
}

namespace {

u32 HashDouble(f64 d) {
  u64 bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Dropping the low 8 bits lets doubles that differ only in their last bits often share a hash:
  // 0.3 and 0.1 + 0.2 fold to 0x0CE00000 and 0x0CE00007, and both end as 0x0CE00000.
  return (static_cast<u32>(bits >> 32) ^ static_cast<u32>(bits)) & ~0xFFu;
}

u32 HashSystemTime(const SystemTime& st) {
  return ((static_cast<u32>(st.minute) << 16) | st.second) ^ ((static_cast<u32>(st.day) << 16) | st.hour) ^
         ((static_cast<u32>(st.year) << 16) | st.month) ^ st.milliseconds;
}

}  // namespace

u32 FieldValue::Hash() const {
  if (subtype == kFvsMoney) {
    // An integer amount counts ten-thousandths, so it is scaled to hash like the same amount held
    // as a double: 12500 becomes 1.25 and gives 0x3FF40000.
    if (type == kFvLong64) return HashDouble(static_cast<f64>(GetLong64()) / 10000.0);
    if (type == kFvDouble) return HashDouble(GetDoubleRaw());
  }
  if (subtype == kFvsOleDate && type == kFvDouble) {
    // Hashing the converted date gives the same result as a kFvSystemTime value with the same
    // fields; a date that cannot be converted hashes as a default SystemTime.
    SystemTime st;
    if (!OleDateToSystemTime(&st, GetDoubleRaw())) st = SystemTime{};
    return HashSystemTime(st);
  }
  switch (type) {
    case kFvUnset:
    case kFvNull:
      return 1;
    case kFvLong:
      return static_cast<u32>(GetLongRaw());
    case kFvLong64: {
      u64 v = static_cast<u64>(GetLong64());
      // A nonnegative number that fits in an i32 has a zero high half, so it hashes like the same
      // kFvLong.
      return static_cast<u32>(v >> 32) ^ static_cast<u32>(v);
    }
    case kFvDouble:
      return HashDouble(GetDoubleRaw());
    case kFvSystemTime:
      return HashSystemTime(GetSystemTime());
    default:
      break;
  }
  // Null hashes to 1 as well, which keeps the hashes equal where Equals treats an empty byte
  // string as null.
  if (length == 0) return 1;
  const u8* p = GetData();
  if (!p) return 0;
  i32 n = GetLength();
  u32 sum = 0;
  i32 i = 0;
  for (; i + 4 <= n; i += 4) {
    // The sum wraps at 32 bits and ignores the order of the words, so "abcdefgh" and "efghabcd"
    // share a hash.
    sum += LoadU32(p + i);
  }
  if (i < n) {
    // The last 1 to 3 bytes are padded with zeros, so no byte past the end is read.
    u32 w = 0;
    std::memcpy(&w, p + i, static_cast<size_t>(n - i));
    sum += w;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------------------

NamedFieldValue::NamedFieldValue(const NamedFieldValue* other) {
  // A null source leaves the members at their initial values.
  if (!other) return;
  SetName(other->name);
  word = other->word;
  value.Assign(other->value);
}

NamedFieldValue& NamedFieldValue::operator=(const NamedFieldValue& other) {
  if (this == &other) return *this;
  SetName(other.name);
  word = other.word;
  reserved = 0;
  value.Assign(other.value);
  return *this;
}

NamedFieldValue::~NamedFieldValue() { FreeBlock(name); }

// Keeps its own copy of the text; a null text, or a failed allocation, leaves the name null.
void NamedFieldValue::SetName(const char* text) {
  char* copy = nullptr;
  if (text) {
    size_t n = std::strlen(text);
    copy = static_cast<char*>(AllocateBlock(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
  }
  // The old name is freed only after the copy is made, so text may point into the current name.
  FreeBlock(name);
  name = copy;
}

}  // namespace lw::foundation
