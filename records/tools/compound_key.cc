// Compound keys: parts, identifiers, the text form and the comparisons.
#include "records/tools/compound_key.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "foundation/system/rsplatform.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// The identifier handed out last by any key of the process.
std::atomic<u32> g_lastPartId{0};

constexpr u32 kIdFloor = 0xFFFFFF;  // identifiers have one of their top 8 bits set
constexpr i32 kValueTextMax = 21;   // bytes of a value form read by the parser
// Rounds of the identifier draw before starting again from a fresh random number; the draw moves on
// every round, so this only guards against a pathological cycle.
constexpr i32 kDrawRounds = 4096;

bool IsHexLower(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Leading hexadecimal digits as an unsigned number; saturates beyond 64 bits.
u64 ReadHex(const char* s) {
  u64 v = 0;
  for (; HexDigitValue(static_cast<u8>(*s)) >= 0; ++s) {
    if (v > (UINT64_MAX >> 4)) return UINT64_MAX;
    v = (v << 4) | static_cast<u64>(HexDigitValue(static_cast<u8>(*s)));
  }
  return v;
}

// Blanks, an optional sign and decimal digits as a signed 64-bit number; saturates at the limits.
i64 ReadDecimal(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  u64 v = 0;
  const u64 limit = negative ? static_cast<u64>(INT64_MAX) + 1 : static_cast<u64>(INT64_MAX);
  for (; *s >= '0' && *s <= '9'; ++s) {
    u64 d = static_cast<u64>(*s - '0');
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  if (negative) return v == limit ? INT64_MIN : -static_cast<i64>(v);
  return static_cast<i64>(v);
}

}  // namespace

CompoundKey::~CompoundKey() {
  if (parts_ != inline_) std::free(parts_);
}

u32 CompoundKey::LastPartId() { return g_lastPartId.load(std::memory_order_relaxed); }

bool CompoundKey::Grow() {
  if (count_ + 1 < capacity_) return true;
  i64 capacity;
  if (parts_ == inline_) {
    capacity = 2 * kInlineParts;
  } else {
    capacity = capacity_ + (capacity_ <= 8000 ? 512 : 8000);
  }
  if (capacity > INT32_MAX / static_cast<i64>(sizeof(CompoundKeyPart))) return false;
  auto* parts = static_cast<CompoundKeyPart*>(std::calloc(static_cast<size_t>(capacity), sizeof(CompoundKeyPart)));
  if (!parts) return false;
  std::memcpy(static_cast<void*>(parts), parts_, static_cast<size_t>(count_) * sizeof(CompoundKeyPart));
  if (parts_ != inline_) std::free(parts_);
  parts_ = parts;
  capacity_ = static_cast<i32>(capacity);
  return true;
}

void CompoundKey::NewPartId(i32 n, u32 valueLow, i32 valueHigh) {
  if (!Grow()) return;
  if (n > count_ + 1) n = count_ + 1;
  u32 r = RSPlatform::Random32();
  for (i32 round = 0;; ++round) {
    if (round == kDrawRounds) {
      r = RSPlatform::Random32();
      round = 0;
    }
    bool clash = false;
    r = (r + 13) ^ static_cast<u32>(plat::WallClockSeconds());
    for (i32 i = 1; i < n; ++i) {
      if (parts_[i].id == r) {
        clash = true;
        r *= 3;
      }
    }
    if (clash || r == 0 || r <= kIdFloor) continue;
    // The process-wide word is replaced only if nobody handed out another identifier meanwhile, so the
    // identifier handed out just before is never handed out again right away.
    u32 last = g_lastPartId.load(std::memory_order_relaxed);
    if (r == last) continue;
    if (g_lastPartId.compare_exchange_strong(last, r, std::memory_order_relaxed)) break;
  }
  parts_[0].id = r;
  parts_[0].value = static_cast<i64>((static_cast<u64>(static_cast<u32>(valueHigh)) << 32) | valueLow);
  ++count_;
}

void CompoundKey::PushPart(u32 valueLow, i32 valueHigh) {
  if (count_ == 0) {
    NewPartId(0, valueLow, valueHigh);
    return;
  }
  if (ShiftUp()) NewPartId(count_ + 1, valueLow, valueHigh);
}

void CompoundKey::InsertFront() { ShiftUp(); }

bool CompoundKey::ShiftUp() {
  if (!Grow()) return false;
  std::memmove(static_cast<void*>(parts_ + 1), parts_, static_cast<size_t>(count_) * sizeof(CompoundKeyPart));
  parts_[0] = CompoundKeyPart();
  return true;
}

i32 CompoundKey::PartText(const CompoundKeyPart& part, char* out) {
  const i64 v = part.value;
  if (v == 0) return std::snprintf(out, kPartTextMax, "%8.8" PRIx32, part.id);
  char dec[24];
  i32 len = std::snprintf(dec, sizeof dec, "%" PRId64, v);
  i32 zeros = 0;
  while (zeros < len && dec[len - 1 - zeros] == '0') ++zeros;
  const i32 kept = len - zeros;
  if (kept <= 9 && zeros == 0) return std::snprintf(out, kPartTextMax, "%8.8" PRIx32 "$%s|", part.id, dec);
  if (kept <= 9 && zeros <= 9) {
    dec[kept] = 0;
    return std::snprintf(out, kPartTextMax, "%8.8" PRIx32 "*%c%s|", part.id, static_cast<char>('0' + zeros - 1), dec);
  }
  i32 n = std::snprintf(out, kPartTextMax, "%8.8" PRIx32 "%16.16" PRIX64, part.id, static_cast<u64>(v));
  for (i32 i = 8; i < n; ++i) {
    if (out[i] >= '0' && out[i] <= '9') out[i] = static_cast<char>(out[i] + 0x17);
  }
  return n;
}

void CompoundKey::Format(char* buffer, i32 size, i32 quote) const {
  if (!buffer || size <= 0) return;
  std::memset(buffer, 0, static_cast<size_t>(size));
  const i32 q = quote ? 1 : 0;
  // A quoted text needs its two quotes; with less room nothing is written.
  if (q && size < 2) return;
  char* p = buffer;
  if (q) {
    *p++ = '"';
    size -= 1;
  }
  // The marker is written only when the closing quote still fits behind it.
  if (count_ > 0 && size >= 1 + q) {
    *p++ = 'b';
    size -= 1;
    char part[kPartTextMax];
    for (i32 k = 0; k < count_; ++k) {
      if (!(size > 9 || (size == 9 && !q))) continue;
      i32 len = PartText(parts_[k], part);
      if (q + 1 + (k > 0 ? 1 : 0) + len < size) {
        std::memcpy(p, part, static_cast<size_t>(len));
        p += len;
        size -= len;
      }
    }
  }
  if (q) *p++ = '"';
  if (size > 1) *p = 0;
}

RString CompoundKey::ToRString(i32 max) const {
  i64 bufferSize = count_ < kInlineParts ? 1120 : (static_cast<i64>(count_) + 1) * kPartTextMax;
  i32 size = static_cast<i32>(max > 0 && max <= bufferSize ? max : bufferSize);
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  Format(buffer.data(), size, 0);
  return RString(buffer.data(), static_cast<i32>(strnlen(buffer.data(), static_cast<size_t>(size))));
}

void CompoundKey::Parse(const char* text, i32 length) {
  count_ = 0;
  parts_[0] = CompoundKeyPart();
  if (!text || length < 0) return;
  const char* end = text + (length == 0 ? static_cast<i32>(std::strlen(text)) : length);
  if (text >= end || *text != 'b') return;
  const char* p = text + 1;
  // Every round consumes at least one byte, and the number of rounds is capped as well.
  for (i32 round = 0; round < kMaxParsedParts && p < end && *p; ++round) {
    if (!Grow()) return;
    CompoundKeyPart& part = parts_[count_];
    part = CompoundKeyPart();
    char buf[kValueTextMax + 20];
    i32 n = 0;
    while (n < 8 && p < end && *p) buf[n++] = *p++;
    buf[n] = 0;
    part.id = static_cast<u32>(ReadHex(buf));
    bool stop = false;
    if (p < end) {
      const u8 c = static_cast<u8>(*p);
      if (IsHexLower(c)) {
        // the next part starts here
      } else if (c == '*' || c == '$') {
        ++p;
        n = 0;
        while (n < kValueTextMax && p < end && *p && *p != '|') buf[n++] = *p++;
        buf[n] = 0;
        if (c == '$') {
          part.value = ReadDecimal(buf);
        } else if (buf[0] < '0' || buf[0] > '9') {
          stop = true;
        } else {
          // The digit counts the zeros that were cut, less one; the text is held to 19 characters.
          i32 zeros = buf[0] - '0' + 1;
          char digits[kValueTextMax + 20];
          i32 m = 0;
          for (i32 i = 1; i < n && m < 19; ++i) digits[m++] = buf[i];
          for (i32 i = 0; i < zeros && m < 19; ++i) digits[m++] = '0';
          digits[m] = 0;
          part.value = ReadDecimal(digits);
        }
      } else {
        n = 0;
        while (n < kValueTextMax && p < end && *p >= 'A' && *p <= 'P') {
          char d = *p++;
          buf[n++] = d >= 'G' ? static_cast<char>(d - 0x17) : d;
        }
        buf[n] = 0;
        part.value = static_cast<i64>(ReadHex(buf));
      }
      if (p < end && *p == '|') ++p;
    }
    ++count_;
    if (stop) return;
  }
}

void CompoundKey::SetFromField(QornLibClient* client, u32 id) {
  count_ = 0;
  parts_[0] = CompoundKeyPart();
  if (!client) return;
  i32 n = 0;
  const u8* d = client->FindTxField(id, &n);
  // A field of no bytes is an empty key (a length of 0 would mean "up to the NUL" to the parser).
  if (d && n > 0) Parse(reinterpret_cast<const char*>(d), n);
}

void CompoundKey::SetFromValue(const FieldValue* value) {
  count_ = 0;
  parts_[0] = CompoundKeyPart();
  if (!value || value->IsNull()) return;
  i32 n;
  switch (value->type) {
    case kFvLong: n = 4; break;
    case kFvLong64: case kFvDouble: n = 8; break;
    case kFvBits: n = value->GetLength(); break;
    default: n = value->GetByteCount(); break;
  }
  const u8* d = value->GetData();
  if (d && n > 0) Parse(reinterpret_cast<const char*>(d), n);
}

u32 CompoundKey::Equals(const CompoundKey* other) const {
  if (!other || other->count_ != count_) return 0;
  for (i32 i = 0; i < count_; ++i) {
    if (parts_[i].id != other->parts_[i].id || parts_[i].value != other->parts_[i].value) return 0;
  }
  return 1;
}

i32 CompoundKey::CommonPrefix(const CompoundKey* other) const {
  if (!other || count_ == 0 || other->count_ == 0) return -1;
  for (i32 i = 0; i < count_; ++i) {
    for (i32 j = 0; j < other->count_; ++j) {
      if (parts_[i].id != other->parts_[j].id) continue;
      if (i == 0 && j == 0) return 0;
      i32 k = 1;
      for (; i + k < count_ && j + k < other->count_; ++k) {
        if (parts_[i + k].id != other->parts_[j + k].id) return 0;
      }
      return k;
    }
  }
  return 0;
}

namespace {

// One pass of Overlap: for each part of `outer` in order, every part of `inner` with the same
// identifier (in position order) is marked. Returns 0, or the duplicate / nothing-shared verdict.
u32 MarkShared(const CompoundKeyPart* outer, i32 outerCount, const CompoundKeyPart* inner, i32 innerCount,
               i32* first, i32* last) {
  std::vector<std::pair<u32, i32>> byId(static_cast<size_t>(innerCount));
  for (i32 i = 0; i < innerCount; ++i) byId[static_cast<size_t>(i)] = {inner[i].id, i};
  std::sort(byId.begin(), byId.end());
  std::vector<bool> marked(static_cast<size_t>(innerCount));
  bool any = false;
  for (i32 j = 0; j < outerCount; ++j) {
    auto it = std::lower_bound(byId.begin(), byId.end(), std::make_pair(outer[j].id, INT32_MIN));
    for (; it != byId.end() && it->first == outer[j].id; ++it) {
      const i32 i = it->second;
      if (marked[static_cast<size_t>(i)]) return CompoundKey::kDuplicate;
      marked[static_cast<size_t>(i)] = true;
      if (!any) *first = i + 1;
      *last = i + 1;
      any = true;
    }
  }
  return any ? 0 : CompoundKey::kNothingShared;
}

}  // namespace

u32 CompoundKey::Overlap(const CompoundKey* other, CompoundKeyRange* range) const {
  CompoundKeyRange local;
  if (!range) range = &local;
  range->Clear();
  if (!other || count_ == 0 || other->count_ == 0) return kNothingShared;
  if (Equals(other)) return 0;
  if (u32 r = MarkShared(other->parts_, other->count_, parts_, count_, &range->firstThis, &range->lastThis)) return r;
  if (u32 r = MarkShared(parts_, count_, other->parts_, other->count_, &range->firstOther, &range->lastOther)) {
    return r;
  }
  const i32 a = range->firstThis, b = range->firstOther;
  if (b == 1 && a > 1) return kThisInFront;
  if (b >= 2 && a == 1) return kOtherInFront;
  if (b >= 2 && a >= 2) return kBothInFront;
  return kSameStart;
}

u32 CompoundKey::Relation(const CompoundKey* other, i32 out[2]) const {
  if (out) out[0] = out[1] = 0;
  if (Equals(other)) return 0;
  u32 r = Overlap(other, nullptr);
  if (r == 0) return 0;
  return r == kNothingShared ? 16 : 1;
}

}  // namespace lw::records
