// CompoundKey: a record key made of parts (a 32-bit random identifier and a 64-bit value each) that
// grows at its front: part 0 is the newest, so a key made by extending another ends with all of the
// other's parts. Keys travel as text:
//
//   ["] b { %8.8x identifier, value form }... ["]
//   value 0: nothing; a short decimal: '$' text '|'; one with 1-9 trailing zeros cut: '*' (zeros - 1)
//   text '|'; any other: 16 upper-case hex digits with 0-9 written as G-P.
//
// Keys of up to 33 parts live inline; longer ones take a heap array. A key belongs to one thread; the
// identifier handed out last is process-wide (atomic), so no two successive new identifiers are equal.
#pragma once

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}  // namespace lw::foundation

namespace lw::records {

class QornLibClient;

struct CompoundKeyPart {
  u32 id = 0;
  i64 value = 0;
};

// Where two keys share parts: first and last 1-based position in this key of a part that also occurs in
// the other, and the same in the other key. All 0 when nothing was shared.
struct CompoundKeyRange {
  i32 firstThis = 0;
  i32 lastThis = 0;
  i32 firstOther = 0;
  i32 lastOther = 0;
  void Clear() { *this = CompoundKeyRange(); }
  i32 GetSpan() const { return lastThis == 0 ? 0 : lastThis - firstThis + 1; }
};

class CompoundKey {
 public:
  static constexpr i32 kInlineParts = 34;
  static constexpr i32 kMaxParsedParts = 929292;
  static constexpr i32 kPartTextMax = 32;  // room for one part's text, generously

  // Overlap results.
  static constexpr u32 kThisInFront = 1;     // this key has parts in front of the shared ones
  static constexpr u32 kOtherInFront = 2;    // the other key has
  static constexpr u32 kBothInFront = 4;     // both have
  static constexpr u32 kSameStart = 0x1000000;
  static constexpr u32 kNothingShared = 0x2000000;
  static constexpr u32 kDuplicate = 0x4000000;

  CompoundKey() = default;
  ~CompoundKey();
  CompoundKey(const CompoundKey&) = delete;
  CompoundKey& operator=(const CompoundKey&) = delete;

  bool HasParts() const { return count_ > 0; }
  i32 GetCount() const { return count_; }
  i32 GetCapacity() const { return capacity_; }
  // Part index (0 = front); index must lie below the count.
  const CompoundKeyPart& GetPart(i32 index) const { return parts_[index]; }

  // Draws a new identifier (above 0xFFFFFF, not among parts 1 .. n - 1, not the one handed out last
  // in the process) and stores it with the value in part 0; the count grows by one.
  void NewPartId(i32 n, u32 valueLow, i32 valueHigh);
  // A new part in front (value 0, a 32-bit value, or a 64-bit value as two words).
  void PushPart() { PushPart(0u, 0); }
  void PushPart(u32 value) { PushPart(value, 0); }
  void PushPart(u32 valueLow, i32 valueHigh);
  // Moves every part one slot up and clears part 0; the count stays.
  void InsertFront();

  // The text form into buffer (size bytes, NUL-terminated when room is left); parts that do not fit
  // are left out. Nothing is ever written beyond size bytes.
  void Format(char* buffer, i32 size, i32 quote) const;
  RString ToRString(i32 max) const;
  // Replaces the parts by those read from the text (length 0: up to the NUL). A text not starting with
  // 'b' gives an empty key.
  void Parse(const char* text, i32 length);
  void SetFromField(QornLibClient* client, u32 id);
  void SetFromValue(const FieldValue* value);

  u32 Equals(const CompoundKey* other) const;
  // The number of parts the keys share behind the first shared identifier: -1 when one is empty, 0
  // when they start alike, share nothing or differ behind the first shared part.
  i32 CommonPrefix(const CompoundKey* other) const;
  // How the shared parts lie in both keys (the constants above; 0 when equal). Costs one pass over
  // each key after sorting this key's identifiers, so long keys are fine.
  u32 Overlap(const CompoundKey* other, CompoundKeyRange* range) const;
  // 0 equal, 16 nothing shared, 1 otherwise; out (two words) is zeroed.
  u32 Relation(const CompoundKey* other, i32 out[2]) const;

  // The identifier handed out last in this process (0 before the first).
  static u32 LastPartId();

 private:
  // Makes room for one more part (count + 1 below the capacity); false when no memory could be had.
  bool Grow();
  // InsertFront's work; false (key unchanged) when the array could not grow.
  bool ShiftUp();
  // One part's text (identifier and value form) into out (kPartTextMax bytes); returns its length.
  static i32 PartText(const CompoundKeyPart& part, char* out);

  i32 count_ = 0;
  CompoundKeyPart inline_[kInlineParts];
  CompoundKeyPart* parts_ = inline_;
  i32 capacity_ = kInlineParts;
};

// The key's text form as the client's field id, at most max bytes (a max outside 9..951 for keys below
// 34 parts, or not above 0, means no limit of the caller's). Texts below 26 bytes under a number up to
// 255 go as a fixed-size letter field ('A' + length), others as text. A key below 34 parts of which no
// part fits writes nothing (a lone marker would read back as a one-byte number).
void AddCompoundKey(QornLibClient& client, u32 id, const CompoundKey* key, i32 max);

}  // namespace lw::records
