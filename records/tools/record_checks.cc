// Structural checks of the transmit record and flattening of nested "ARAY" records.
//
// IsValidRecord is the gate for records from outside (LAN datagrams, files): a record it accepts can be
// walked by every reader without leaving its bytes, so it checks everything a reader relies on and
// never recurses deeper than kMaxDepth.
#include "records/tools/record_checks.h"

#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"
#include "records/tools/record_checks_internal.h"

namespace lw::records {

namespace {


bool ValidFields(const u8* begin, const u8* end, i32 depth);

// A whole record [rec, rec + n): its length word equals n and its fields are sound.
bool ValidRecord(const u8* rec, i64 n, i32 depth) {
  if (depth > QornLibClient::kMaxDepth || n < 8) return false;
  if (foundation::LoadU32(rec + 4) != static_cast<u64>(n)) return false;
  return ValidFields(rec + kRecordHeaderSize, rec + n, depth);
}

// One field of a walk over [.., end) at `depth`: within the end, and an embedded record or a field list
// in it sound too. Inline in both walks: a call for every field costs the plain walk a third more.
[[gnu::always_inline]] inline bool SoundField(const FieldView& f, const u8* end, i32 depth) {
  // A field that would pass the end is not a sound frame.
  if (f.next > end) return false;
  if (f.data && (f.data + f.length < f.at || f.data + f.length > end)) return false;
  if (f.type == '+' && !ValidRecord(f.data, f.length, depth + 1)) return false;
  if (f.type == '!' && !ValidFields(f.data, f.data + f.length, depth + 1)) return false;
  return true;
}

bool ValidFields(const u8* begin, const u8* end, i32 depth) {
  // A plain walk reads a named group as its field alone; this one reads every item of it.
  FieldIterator it(MakeByteRange(begin, end), kGroupNames);
  FieldView f;
  while (it.Next(&f)) {
    if (!SoundField(f, end, depth)) return false;
  }
  // A byte that is no field, or a field that cannot be read, is not a sound frame.
  return !it.broken();
}

// What the tight walk below found: sound or not, or a field it does not read (the full walk decides).
enum class Quick : u8 { kSound, kUnsound, kUnread };

// ValidFields (and IsValidRecordPicking's picks) for records made of the common narrow letters and
// embedded records alone, as most are: the same verdict field by field, with no view built for a field.
// Any other field ends it with kUnread, before anything of that field was believed. The picks are made
// at depth 0 alone (kPicking), where *left counts those not found yet.
template <bool kPicking>
Quick QuickFields(const u8* p, const u8* end, i32 depth, FieldPick* picks, i32 count, i32* left);

// The '+' field at `at` (below end) of a walk at `depth`, as the full reader reads it: a record header
// behind the type byte, its length word counting the header and within the bytes; then the record is
// checked as ValidRecord does. Where it ends, and its record, when sound.
[[gnu::always_inline]] inline Quick QuickEmbedded(const u8* at, const u8* end, i32 depth, const u8** next,
                                                  const u8** data, i32* length) {
  const i64 avail = end - at;
  if (avail < 1 + kRecordHeaderSize) return Quick::kUnsound;
  const u32 len = foundation::LoadU32(at + 5);
  if (len < kRecordHeaderSize || static_cast<u64>(len) > static_cast<u64>(avail - 1)) return Quick::kUnsound;
  if (depth + 1 > QornLibClient::kMaxDepth) return Quick::kUnsound;
  if (static_cast<i32>(len) < 0) return Quick::kUnsound;
  *data = at + 1;
  *length = static_cast<i32>(len);
  *next = at + 1 + len;
  return QuickFields<false>(at + 1 + kRecordHeaderSize, at + 1 + len, depth + 1, nullptr, 0, nullptr);
}

template <bool kPicking>
Quick QuickFields(const u8* p, const u8* end, i32 depth, FieldPick* picks, i32 count, i32* left) {
  i32 unfound = kPicking ? *left : 0;
  // The number a single pick looks for, kept out of memory; once found, or with none, a number no field
  // of this walk has (it reads narrow numbers and embedded records alone).
  constexpr u32 kNoPick = wire::kIdEmbedded - 1;
  const bool single = kPicking && count == 1;
  u32 want = single && unfound != 0 ? picks[0].id : kNoPick;
  while (p < end) {
    const u8* const at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    if (NarrowCommonFieldQuick(at, end, &p, &id, &data, &length)) {
      // A field it reads ends at or below end (else p is null); a length of 2 GB or more reads as negative.
      if (p == nullptr || length < 0) return Quick::kUnsound;
    } else if (*at == wire::kEmbeddedRecordType) {
      const Quick inner = QuickEmbedded(at, end, depth, &p, &data, &length);
      if (inner != Quick::kSound) return inner;
      id = wire::kIdEmbedded;
    } else {
      return Quick::kUnread;
    }
    if (!kPicking) continue;
    if (single) {  // the common case, without the loop
      if (id == want) {
        picks[0].found = true;
        picks[0].data = data;
        picks[0].length = length;
        want = kNoPick;
        unfound = 0;
      }
      continue;
    }
    if (unfound == 0) continue;
    for (i32 i = 0; i < count; ++i) {
      FieldPick& pick = picks[i];
      if (pick.id != id || pick.found) continue;
      pick.found = true;
      pick.data = data;
      pick.length = length;
      --unfound;
    }
  }
  if (kPicking) *left = unfound;
  return Quick::kSound;
}

// QuickFields<true> of one or two picks at depth 0, as most callers ask: the letters a request's envelope
// is written with first, the numbers looked for kept in registers and each pick written once.
template <int kPicks>
Quick QuickFieldsFewPicks(const u8* p, const u8* end, FieldPick* picks) {
  static_assert(kPicks == 1 || kPicks == 2);
  // Once found, a pick looks for a number no field of this walk has (it reads narrow numbers and embedded
  // records alone): one compare a field and pick.
  constexpr u32 kNoPick = wire::kIdEmbedded - 1;
  u32 want[kPicks];
  const u8* found_data[kPicks];
  i32 found_length[kPicks];
  bool found[kPicks];
  for (int i = 0; i < kPicks; ++i) {
    want[i] = picks[i].id;
    found_data[i] = nullptr;
    found_length[i] = 0;
    found[i] = false;
  }
  while (p < end) {
    const u8* const at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    if (*at == 't') {
      NarrowLetterField<'t'>(at, end, &p, &id, &data, &length);
      if (p == nullptr || length < 0) return Quick::kUnsound;
    } else if (*at == 'E') {
      NarrowLetterField<'E'>(at, end, &p, &id, &data, &length);
      if (p == nullptr || length < 0) return Quick::kUnsound;
    } else if (NarrowCommonFieldQuick(at, end, &p, &id, &data, &length)) {
      if (p == nullptr || length < 0) return Quick::kUnsound;
    } else if (*at == wire::kEmbeddedRecordType) {
      const Quick inner = QuickEmbedded(at, end, 0, &p, &data, &length);
      if (inner != Quick::kSound) return inner;
      id = wire::kIdEmbedded;
    } else {
      return Quick::kUnread;
    }
    for (int i = 0; i < kPicks; ++i) {
      if (id == want[i]) {
        want[i] = kNoPick;
        found[i] = true;
        found_data[i] = data;
        found_length[i] = length;
      }
    }
  }
  for (int i = 0; i < kPicks; ++i) {
    if (!found[i]) continue;
    picks[i].found = true;
    picks[i].data = found_data[i];
    picks[i].length = found_length[i];
  }
  return Quick::kSound;
}

}  // namespace

bool IsValidRecordPicking(const u8* rec, i64 n, FieldPick* picks, i32 count, bool* picked) {
  *picked = true;
  for (i32 i = 0; i < count; ++i) picks[i] = FieldPick{picks[i].id};
  if (rec == nullptr || n < kRecordHeaderSize || foundation::LoadU32(rec + 4) != static_cast<u64>(n)) return false;
  const u8* const end = rec + n;
  i32 left = count;
  const Quick quick = count == 1   ? QuickFieldsFewPicks<1>(rec + kRecordHeaderSize, end, picks)
                      : count == 2 ? QuickFieldsFewPicks<2>(rec + kRecordHeaderSize, end, picks)
                                   : QuickFields<true>(rec + kRecordHeaderSize, end, 0, picks, count, &left);
  if (quick != Quick::kUnread) return quick == Quick::kSound;
  // A field the tight walk does not read: the full walk from the start, the picks afresh.
  for (i32 i = 0; i < count; ++i) picks[i] = FieldPick{picks[i].id};
  left = count;
  // The walk of ValidFields at depth 0, noting the first field of each picked number on its way.
  FieldIterator it(MakeByteRange(rec + kRecordHeaderSize, end), kGroupNames);
  FieldView f;
  while (it.Next(&f)) {
    if (!SoundField(f, end, 0)) return false;
    if (left == 0) continue;
    if (*f.at == '*') {
      *picked = false;
      left = 0;
      continue;
    }
    for (i32 i = 0; i < count; ++i) {
      FieldPick& p = picks[i];
      if (p.id != f.id || p.found) continue;
      p.found = true;
      p.data = f.data;
      p.length = f.length;
      --left;
    }
  }
  return !it.broken();
}

u32 IsValidRecord(const QornLibClient& client) {
  const i64 n = client.GetTxLength();
  if (n == 0) return 1;
  return ValidRecord(client.GetTxBuffer(), n, 0) ? 1 : 0;
}

u32 FlattenArrayRecord(QornLibClient& client) {
  const u8* const tx = client.GetTxBuffer();
  if (client.GetTxLength() < 16 || !wire::TagIs(tx, wire::TagValue("ARAY"))) return 0;
  const u32 aray = wire::TagValue("ARAY");
  QornLibClient flat;
  flat.StartRecord("ARAY");
  // Fields are copied as their own bytes, so that every type ('#', 'j', wide numbers, '$' prefixes,
  // named groups) survives the move.
  auto copyBytes = [&flat](const u8* s, const u8* e) {
    if (e <= s) return;
    flat.AppendRaw(s, static_cast<i32>(e - s));
  };
  FieldIterator it(FieldsAfterHeader(tx, client.GetTxWritePos()));
  FieldView f;
  while (it.Next(&f)) {
    if (*f.at == '+' && wire::TagIs(f.data, aray)) {
      if (f.length > kRecordHeaderSize) copyBytes(f.data + kRecordHeaderSize, f.data + f.length);
    } else {
      copyBytes(f.at, f.next);
    }
  }
  if (flat.GetWriteFault()) return 0;
  client.AttachTxBuffer(flat.GetTxBuffer(), flat.GetTxLength(), 1);
  return 1;
}

}  // namespace lw::records
