// Embedded and numbered sub-records of the client's record, and the path lookup.
//
// GetSubRecord remembers where it found its last hit and, on replies above 300,000 bytes with more than
// 2000 matching records, the position of every 2000th match, so that a caller stepping through
// thousands of embedded records does not rescan from the front each time. What is remembered is a set of
// offsets valid only for the bytes it was made on: it is keyed by the walked range (start and length),
// the record's header and the tag, and is dropped when any of these differs, so every answer equals that
// of a plain walk from the first field.
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/values/field_value.h"
#include "records/client/client_getter_range_internal.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

constexpr i64 kTableThreshold = 300000;
constexpr i32 kTableStep = 2000;

bool Matches(const u8* data, u32 tag, bool any) { return any || wire::TagIs(data, tag); }

}  // namespace

bool ClientReply::FindSubRecord(ByteRange r, const char* tag, i32 index, ByteRange* found) {
  if (r.empty()) {
    DropSubRecordCache();
    return false;
  }
  if (index < 0) index = 0;
  const bool any = !tag || !*tag;
  const u32 t = any ? 0 : wire::TagValue(tag);
  const i64 length = static_cast<i64>(r.size());

  SubRecordCache* cache = hitCache_.get();
  if (cache && (cache->base != r.data() || cache->length != length || cache->tag != t ||
                cache->anyTag != any || std::memcmp(cache->head, r.data() - 8, 8) != 0)) {
    DropSubRecordCache();
    cache = nullptr;
  }
  // An empty cache keyed by the bytes walked now.
  auto keyedCache = [&] {
    auto fresh = std::make_unique<SubRecordCache>();
    fresh->base = r.data();
    fresh->length = length;
    std::memcpy(fresh->head, r.data() - 8, 8);
    fresh->tag = t;
    fresh->anyTag = any;
    return fresh;
  };

  auto walk = [&](auto&& onMatch) {
    i32 m = 0;
    records::FieldIterator it(r);
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.type == '+' && Matches(f.data, t, any)) onMatch(m++, f.at);
    }
    return m;
  };

  if (index >= 1 && (!cache || !cache->tableBuilt) && length > kTableThreshold) {
    i32 matches = walk([](i32, const u8*) {});
    i32 entries = matches > kTableStep ? matches / kTableStep : 0;
    std::unique_ptr<SubRecordCache> fresh = keyedCache();
    fresh->tableBuilt = true;
    fresh->entries.resize(static_cast<size_t>(entries));
    if (entries > 0) {
      walk([&](i32 m, const u8* at) {
        if ((m + 1) % kTableStep == 0 && (m + 1) / kTableStep <= entries) {
          fresh->entries[static_cast<size_t>((m + 1) / kTableStep - 1)] = static_cast<i32>(at - r.data());
        }
      });
    }
    i32 lastIndex = cache ? hitIndex_ : 0;
    i32 lastOffset = cache ? hitOffset_ : 0;
    hitCache_ = std::move(fresh);
    hitIndex_ = lastIndex;
    hitOffset_ = lastOffset;
    cache = hitCache_.get();
  }

  // Where to start: the table entry below the wanted index, or the last hit when it lies further on.
  i64 startOffset = 0;
  i32 next = 0;  // match index of the first match met from the start
  if (cache && index >= kTableStep && !cache->entries.empty()) {
    i32 k = (index - kTableStep) / kTableStep;
    if (k < static_cast<i32>(cache->entries.size())) {
      startOffset = cache->entries[static_cast<size_t>(k)];
      next = kTableStep * k + kTableStep - 1;
    }
  }
  if (cache && hitOffset_ > 0 && hitIndex_ >= 1 && hitIndex_ <= index && hitOffset_ - 1 > startOffset) {
    startOffset = hitOffset_ - 1;
    next = hitIndex_;
  }
  if (startOffset > 0) {
    // A remembered position must still be a matching record; anything else means the bytes changed.
    const u8* p = r.data() + startOffset;
    if (startOffset + 9 > length || p[0] != '+' || !Matches(p + 1, t, any)) {
      DropSubRecordCache();
      cache = nullptr;
      startOffset = 0;
      next = 0;
    }
  }

  const u8* foundAt = nullptr;
  const u8* foundData = nullptr;
  i32 foundLength = 0;
  records::FieldIterator it(MakeByteRange(r.data() + startOffset, RangeEnd(r)));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type != '+' || !Matches(f.data, t, any) || next++ != index) continue;
    foundAt = f.at;
    foundData = f.data;
    foundLength = f.length;
    break;
  }

  if (!foundAt) {
    hitIndex_ = hitOffset_ = 0;
    return false;
  }
  if (!cache) hitCache_ = keyedCache();
  hitIndex_ = index;
  hitOffset_ = static_cast<i32>(foundAt - r.data()) + 1;
  *found = MakeByteRange(foundData, foundData + foundLength);
  return true;
}

i32 ClientReply::GetSubRecordHit(i32 which) const {
  if (which == 1) return hitOffset_;
  if (which == 2) return hitIndex_;
  return 0;
}

u32 QornLibClient::GetSubRecord(const char* tag, i32 index, QornLibClient* target, i32 copy) {
  ByteRange found;
  if (!rx_.FindSubRecord(GetterRange(), tag, index, &found)) return 0;
  if (target && target != this) {
    target->AttachTxBuffer(const_cast<u8*>(found.data()), static_cast<i32>(found.size()), copy);
  }
  return 1;
}

u32 QornLibClient::GetFieldAsRecord(u32 id, QornLibClient* target, i32 copy, i32 occurrence) {
  if (!target || target == this) return 0;
  target->Clear();
  wire::Found f;
  if (!wire::FindNth(GetterRange(), id, occurrence, &f)) return 0;
  if (f.length < 8) return 0;
  target->AttachTxBuffer(const_cast<u8*>(f.data), f.length, copy);
  return 1;
}

u32 QornLibClient::GetNumberedSubRecord(u32 id, i32, QornLibClient* target) {
  if (!target || target == this) return 0;
  ByteRange r = GetterRange();
  FieldIterator it(r);
  FieldView f;
  while (it.Next(&f)) {
    if (f.type != '!' || f.id != id) continue;
    target->StartRecord("WORK");
    target->AppendRaw(f.data, f.length);
    return 1;
  }
  return 0;
}

u32 QornLibClient::GetValueByPath(const char** path, FieldValue* value) {
  if (value) value->SetNull();
  if (!path || !*path) return 0;
  ByteRange r;
  if (GetTxLength() > 8) {
    r = FieldsAfterHeader(tx_.GetTxBuffer(), tx_.GetTxWritePos());
  } else if (rx_.GetRxStart() && rx_.GetRxEnd() - rx_.GetRxStart() > 8) {
    r = FieldsAfterHeader(rx_.GetRxStart(), rx_.GetRxEnd());
  } else if (QornLibReplySet* set = GetReplySet(0)) {
    const u8* d = set->GetData();
    if (d && set->GetLength() > 8) r = FieldsAfterHeader(d, d + set->GetLength());
  }
  wire::Found last;
  bool found = false;
  for (;;) {
    const char c = **path;
    if (c == 0 || c == '!') break;
    if (c != 'f' && c != 'F') {
      if (value) value->SetNull();
      return 0;
    }
    ++*path;
    u32 id = 0;
    while (**path >= '0' && **path <= '9') id = id * 10 + static_cast<u32>(*(*path)++ - '0');
    if (**path == '.') ++*path;
    wire::Found f;
    if (!wire::FindNth(r, id, 0, &f)) return 1;
    last = f;
    found = true;
    // A '!' field's data is already its body; a '+' field's data is its whole record, header first.
    r = f.type == '+' ? FieldsAfterHeader(f.data, f.data + f.length) : MakeByteRange(f.data, f.data + f.length);
  }
  if (found && !r.empty() && value) value->DecodeWire(wire::WireLetter(last.type), last.data, last.length);
  return 1;
}


}  // namespace lw::records
