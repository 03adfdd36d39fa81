// Grouping rows by a field's value: later rows of a group are merged into its first row as change
// records (flags 0), and the groups go into an "ARAY" record.
//
// The grouping is defined row by row (GroupByMerging): a row whose value is among the values seen
// (field 30 of a record of its own) is passed over; otherwise every later row of the same value
// (FieldValue::SameAs) is merged into it. GroupBy gives the same bytes in one pass when every value
// is of a kind whose sameness is equality of a key (type, subtype and bytes) and survives the record of
// values seen unchanged; any other value sends the whole call down the row-by-row road.
//
// Merging one change after another rebuilds the group's record once per row. The answer of such a run
// has a closed form, so each group is written once, straight into the new record:
//   merge(image, change) = the change's fields numbered 100 or more, in order
//                          + its kind (field 11) as a byte field, when it carries one
//                          + the image's fields, less those numbered 100 or more that the change
//                            carries, and less every field 11 but the first (every one when the
//                            change carried a kind).
// Filters of one merge after another add up (a field is dropped when any later change drops it), so the
// record after changes c1..cm is, from the last change back to the first: each change's own fields less
// those a later change carries, its kind when no later change carried one, then the first row's fields
// less everything the changes carry. A group holding anything this form does not cover (a numbered
// sub-record in a change, which the merge may combine element by element, or a first row too short to be
// a record) is merged change by change as before.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/client_tools/row_text.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/tools/change_merge.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;

namespace {

constexpr u32 kNoRow = 0xFFFFFFFFu;
constexpr u32 kKindField = 11;

// The numbers the merge copies from a change (as signed numbers, 100 or more); below that the image's
// own fields are kept.
bool ChangeCarries(u32 id) { return static_cast<i32>(id) >= 100; }

// The key of a value whose sameness is key equality: its type, subtype and bytes; false for a kind
// whose sameness is not (doubles, unset types, kinds SameAs never finds the same).
bool KeyOf(const FieldValue& v, std::string* key) {
  const u8 head[3] = {static_cast<u8>(v.type), static_cast<u8>(v.subtype & 0xFF), static_cast<u8>(v.subtype >> 8)};
  key->assign(reinterpret_cast<const char*>(head), 3);
  switch (v.type) {
    case foundation::kFvNull:
      return true;
    case foundation::kFvLong: {
      const i32 x = v.GetLongRaw();
      key->append(reinterpret_cast<const char*>(&x), sizeof x);
      return true;
    }
    case foundation::kFvLong64: {
      const i64 x = v.GetLong64();
      key->append(reinterpret_cast<const char*>(&x), sizeof x);
      return true;
    }
    case foundation::kFvSystemTime: {
      const foundation::SystemTime t = v.GetSystemTime();
      key->append(reinterpret_cast<const char*>(&t), sizeof t);
      return true;
    }
    case foundation::kFvBytes: {
      const i32 n = v.GetByteCount();
      if (n > 0 && !v.GetStoredBytes()) return false;
      if (n > 0) key->append(reinterpret_cast<const char*>(v.GetStoredBytes()), static_cast<size_t>(n));
      return true;
    }
    default:
      return false;
  }
}

// A set of field numbers: a short list searched in order while small (rows of one group mostly carry
// the same few numbers), hashed once it grows, so that no record makes adding numbers quadratic.
class NumberSet {
 public:
  bool Has(u32 id) const {
    if (large_) return large_->count(id) != 0;
    return std::find(small_.begin(), small_.end(), id) != small_.end();
  }
  void Add(u32 id) {
    if (Has(id)) return;
    if (large_) {
      large_->insert(id);
    } else if (small_.size() < kSmall) {
      small_.push_back(id);
    } else {
      large_ = std::make_unique<std::unordered_set<u32>>(small_.begin(), small_.end());
      large_->insert(id);
      std::vector<u32>().swap(small_);
    }
  }

 private:
  static constexpr size_t kSmall = 32;
  std::vector<u32> small_;
  std::unique_ptr<std::unordered_set<u32>> large_;
};

// Calls f(at, next, id, type, data, length) for each field of a record's own fields the merge walks:
// fillers are passed over, a field that cannot be read ends the walk. f returns false to stop.
template <class F>
void WalkMergeFields(std::string_view row, F&& f) {
  const u8* bytes = reinterpret_cast<const u8*>(row.data());
  records::FieldIterator it(records::FieldsAfterHeader(bytes, bytes + row.size()));
  records::FieldView v;
  while (it.Next(&v)) {
    if (*v.at == '-') continue;
    if (!f(v.at, v.next, v.id, v.type, v.data, v.length)) return;
  }
}

// The kind a change's field 11 gives, as the merge reads it (0: none).
u8 KindOf(const u8* data, i32 n, u8 type) {
  if ((type == 'B' || type == 's') && n == 1) return data[0];
  const i32 v = QornLibClient::FieldToLong(data, n, type);
  return (v >= 1 && v <= 255) ? static_cast<u8>(v) : 0;
}

// One group while its changes are read, last first.
struct GroupMerge {
  std::string value;              // the key of the value its rows share
  size_t hash = 0;                // of value
  u32 first = kNoRow;             // the group's first row: the image
  u32 last = kNoRow;              // its last row
  bool merged = false;            // a change was merged
  bool byClient = false;          // the group needs the merge run change by change
  bool laterKind = false;         // a change read so far (a later one) carried a kind
  bool byNumber = false;          // filed by a 32-bit number (NumberTable), not by value (GroupTable)
  std::string fields;             // what the changes read so far leave, in the merged record's order
  NumberSet carried;              // the numbers they carry
  u64 carriedLow = 0;             // those of them below kSummaryLimit, as bits from 100
};

// The groups by value: open addressing over indexes into the group list, so that finding a row's group
// is one probe into a flat table (most rows belong to a group already seen) instead of a walk through a
// bucket's nodes.
class GroupTable {
 public:
  // The index of the group with the value, or -1.
  i64 Find(std::string_view value, size_t hash, const std::vector<GroupMerge>& groups) const {
    if (slots_.empty()) return -1;
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const u32 slot = slots_[at];
      if (slot == 0) return -1;
      const GroupMerge& g = groups[slot - 1];
      if (g.hash == hash && g.value == value) return slot - 1;
    }
  }
  // Files the last group of the list (not in the table yet).
  void AddLast(const std::vector<GroupMerge>& groups) {
    if ((groups.size() + 1) * 2 > slots_.size()) Grow(groups);
    Place(groups, groups.size() - 1);
  }

 private:
  void Place(const std::vector<GroupMerge>& groups, size_t index) {
    size_t at = groups[index].hash & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = static_cast<u32>(index + 1);
  }
  void Grow(const std::vector<GroupMerge>& groups) {
    const size_t size = std::max<size_t>(64, slots_.size() * 2);
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t i = 0; i + 1 < groups.size(); ++i) {
      if (!groups[i].byNumber) Place(groups, i);
    }
  }

  std::vector<u32> slots_;  // 0 empty, else the group's index + 1
  size_t mask_ = 0;
};

// The groups whose value is a 32-bit number, by that number and its subtype: the common case, looked up
// without building a key.
class NumberTable {
 public:
  // The index of the group filed under the key, or -1.
  i64 Find(u64 key) const {
    if (slots_.empty()) return -1;
    for (size_t at = Slot(key);; at = (at + 1) & mask_) {
      const u32 slot = slots_[at];
      if (slot == 0) return -1;
      if (keys_[slot - 1] == key) return groups_[slot - 1];
    }
  }
  void Add(u64 key, u32 group) {
    keys_.push_back(key);
    groups_.push_back(group);
    if (keys_.size() * 2 > slots_.size()) {
      const size_t size = std::max<size_t>(64, slots_.size() * 2);
      slots_.assign(size, 0);
      mask_ = size - 1;
      for (size_t i = 0; i < keys_.size(); ++i) Place(i);
    } else {
      Place(keys_.size() - 1);
    }
  }

 private:
  size_t Slot(u64 key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
  void Place(size_t i) {
    size_t at = Slot(keys_[i]);
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = static_cast<u32>(i + 1);
  }

  std::vector<u64> keys_;
  std::vector<u32> groups_;
  std::vector<u32> slots_;  // 0 empty, else the key's place + 1
  size_t mask_ = 0;
};

// What a change gives the merge, learnt while its row is read for the key: the numbers it carries from
// 100 up to kSummaryLimit as bits, its kind, or that its fields must be read again (a number beyond the
// bits, a numbered sub-record, an empty change, a row read otherwise). A change whose numbers a later
// change of its group all carries adds only its kind, and is not read again.
constexpr u32 kSummaryLimit = 155;
constexpr u64 kReadAgain = u64{1} << 55;

u64 SummaryKind(u64 summary) { return summary >> 56; }

// One change of the group (read after every later one): its fields that no later change carries, then
// its kind when no later change carried one. False when the closed form does not cover it.
bool ReadChange(std::string_view change, GroupMerge* g) {
  if (change.size() <= 8) return true;  // an empty change leaves the image as it is
  g->merged = true;
  NumberSet& carried = g->carried;
  u8 kind = 0;
  bool covered = true;
  // The change's numbers join the set after its walk: a number it carries twice is copied twice.
  u32 numbers[16];
  size_t count = 0;
  std::vector<u32> more;
  WalkMergeFields(change, [&](const u8* at, const u8* next, u32 id, u8 type, const u8* data, i32 n) {
    if (id == kKindField && type != '+') {
      kind = KindOf(data, n, type);
      return true;
    }
    if (type == '+' || !ChangeCarries(id)) return true;
    if (type == '!') {
      covered = false;
      return false;
    }
    if (carried.Has(id)) return true;
    g->fields.append(reinterpret_cast<const char*>(at), static_cast<size_t>(next - at));
    if (count < 16) {
      numbers[count++] = id;
    } else {
      more.push_back(id);
    }
    return true;
  });
  if (!covered) return false;
  auto carry = [&](u32 id) {
    carried.Add(id);
    if (id < kSummaryLimit) g->carriedLow |= u64{1} << (id - 100);
  };
  for (size_t i = 0; i < count; ++i) carry(numbers[i]);
  for (const u32 id : more) carry(id);
  if (kind != 0 && !g->laterKind) {
    const char field[3] = {'B', static_cast<char>(kKindField), static_cast<char>(kind)};
    g->fields.append(field, 3);
  }
  g->laterKind = g->laterKind || kind != 0;
  return true;
}

// The group's merged record appended to out as a row ('+' and its bytes): the image as it came when no
// change was merged, else its tag, the changes' fields and the image's fields no change carries.
void AppendMergedGroup(std::string_view image, const GroupMerge& g, std::string* out) {
  out->push_back('+');
  if (!g.merged) {
    out->append(image);
    return;
  }
  const size_t start = out->size();
  out->append(image.data(), 4);
  out->append(4, '\0');
  out->append(g.fields);
  // A merge keeps one kind: the change's, else the image's first field 11 (a merge drops any field 11 of
  // the image once its new record holds one), so a first row's repeated kinds come out once.
  bool kindHeld = g.laterKind;
  WalkMergeFields(image, [&](const u8* at, const u8* next, u32 id, u8 type, const u8*, i32) {
    const u32 number = type == '+' ? 0xFFFFFFFFu : id;
    bool kept = true;
    if (ChangeCarries(number)) {
      kept = !g.carried.Has(number);
    } else if (number == kKindField) {
      kept = !kindHeld;
      kindHeld = true;
    }
    if (kept) out->append(reinterpret_cast<const char*>(at), static_cast<size_t>(next - at));
    return true;
  });
  const u32 length = static_cast<u32>(out->size() - start);
  records::wire::StoreRecordLength(reinterpret_cast<u8*>(out->data() + start), length);
}

// Every whole record in bytes embedded in out, as embedding a request holding them does.
void EmbedAll(QornLibClient* out, const u8* bytes, size_t size) {
  constexpr size_t kHeader = records::kRecordHeaderSize;
  for (size_t at = 0; at + kHeader <= size;) {
    const u32 length = records::wire::LoadRecordLength(bytes + at);
    if (length < kHeader || length > size - at) break;
    out->EmbedRecordBytes(bytes + at, static_cast<i32>(length));
    at += length;
  }
}

// One group merged change by change through the client's merge (its first row, then each later row in
// order), embedded in out.
void EmbedGroupByMerging(const std::vector<std::string_view>& rows, const std::vector<u32>& members,
                         QornLibClient* out) {
  QornLibClient image;
  image.AttachTxBuffer(reinterpret_cast<u8*>(const_cast<char*>(rows[members[0]].data())),
                       static_cast<i32>(rows[members[0]].size()), 1);
  QornLibClient change;
  for (size_t k = 1; k < members.size(); ++k) {
    change.AttachTxBuffer(reinterpret_cast<u8*>(const_cast<char*>(rows[members[k]].data())),
                          static_cast<i32>(rows[members[k]].size()), 1);
    MergeChangeRecord(image, &change, 0);
  }
  out->EmbedRecord(&image);
}

// The rows of the current record as views into it.
std::vector<std::string_view> RowsOf(const QornLibClient* c) {
  std::vector<std::string_view> rows;
  if (!c) return rows;
  internal::ForEachRow(c->GetTxBuffer(), c->GetTxLength(), [&](const u8*, const u8* data, i32 n) {
    rows.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    return true;
  });
  return rows;
}

// The value as the record of values seen gives it back.
bool SurvivesSeenRecord(const FieldValue& v, const std::string& key) {
  QornLibClient seen;
  seen.StartRecord("TEMP");
  seen.AddValue(30, &v);
  FieldValue back;
  std::string backKey;
  return seen.GetFieldValue(30, &back, 0) && KeyOf(back, &backKey) && backKey == key;
}

// A number key: the value's subtype above its 32 bits. Subtype flags are kept per value type.
constexpr u32 kSubtypeShift = 32;
constexpr size_t kValueTypes = 256;

// GroupBy's one pass: each row filed in its group, the changes read last row first, the groups written.
class OnePassGrouping {
 public:
  explicit OnePassGrouping(std::vector<std::string_view> rows)
      : rows_(std::move(rows)), groupOf_(rows_.size()), previous_(rows_.size(), kNoRow), summaries_(rows_.size()) {}

  // Files each row in its group; false when a value sends the whole call down the row-by-row road.
  bool FileRows(u32 fieldId);
  // The changes, last row first: each group's changes arrive in the order the closed form reads them, and
  // the rows are read in one sweep through the record instead of group by group across it.
  void ReadChanges();
  // The groups into out as an "ARAY" record; their number.
  i32 Write(QornLibClient* out) const;

 private:
  // Files row i, whose key field is at keyData (null: value_ holds the key as the row gave it).
  bool FileRow(u32 i, const u8* keyData, i32 keyLength, u8 keyType);
  // A new group whose first row is i; its index.
  i64 NewGroup(u32 i, bool byNumber, u64 number, size_t hash);

  const std::vector<std::string_view> rows_;
  // Each row's group, groups in the order of their first rows; previous links a group's rows from its
  // last back to its first, for the groups merged change by change.
  std::vector<GroupMerge> groups_;
  GroupTable table_;
  NumberTable numbers_;
  std::vector<u32> groupOf_;
  std::vector<u32> previous_;
  std::vector<u64> summaries_;
  // Zero and non-zero subtypes of one type are the same to SameAs when their bytes are: not a key.
  bool zeroSubtype_[kValueTypes] = {};
  bool otherSubtype_[kValueTypes] = {};
  std::string key_;
  FieldValue value_;
};

bool OnePassGrouping::FileRows(u32 fieldId) {
  FieldValue& v = value_;
  for (u32 i = 0; i < rows_.size(); ++i) {
    const u8* row = reinterpret_cast<const u8*>(rows_[i].data());
    const i32 size = static_cast<i32>(rows_[i].size());
    // One walk finds the key (its first field of the number, as a request over the row finds it) and
    // learns what the row gives the merge as a change.
    const u8* keyData = nullptr;
    i32 keyLength = 0;
    u8 keyType = 0;
    bool hasKey = false;
    u64 summary = kReadAgain;
    if (size > 8 && records::wire::LoadRecordLength(row) == static_cast<u32>(size)) {
      summary = 0;
      u8 kind = 0;
      records::FieldIterator it(records::FieldsAfterHeader(row, row + size));
      records::FieldView f;
      while (it.Next(&f)) {
        if (f.id == fieldId && !hasKey) {
          hasKey = true;
          keyData = f.data;
          keyLength = f.length;
          keyType = f.type;
        }
        // As ReadChange reads the change: fillers carry nothing; the last kind counts.
        if (*f.at == '-') continue;
        if (f.id == kKindField && f.type != '+') {
          kind = KindOf(f.data, f.length, f.type);
          continue;
        }
        if (f.type == '+' || !ChangeCarries(f.id)) continue;
        if (f.type == '!' || f.id >= kSummaryLimit) {
          summary |= kReadAgain;
        } else {
          summary |= u64{1} << (f.id - 100);
        }
      }
      summary |= static_cast<u64>(kind) << 56;
    } else {
      v.Release();
      v.Init();
      hasKey = internal::RowFieldValue(row, size, fieldId, &v);
    }
    summaries_[i] = summary;
    // Rows without the field belong to no group and are left out of the result.
    if (!hasKey) {
      groupOf_[i] = kNoRow;
      continue;
    }
    if (!FileRow(i, keyData, keyLength, keyType)) return false;
  }
  return true;
}

bool OnePassGrouping::FileRow(u32 i, const u8* keyData, i32 keyLength, u8 keyType) {
  FieldValue& v = value_;
  const char letter = keyData ? records::FieldWireLetter(keyType) : 0;
  bool decoded = !keyData;
  u64 number = 0;
  bool byNumber = false;
  if (letter == 'E' && keyLength >= 4) {
    // What the value reads as: a 32-bit integer of subtype kFvsInteger.
    number = (u64{foundation::kFvsInteger} << kSubtypeShift) | foundation::LoadU32(keyData);
    byNumber = true;
    otherSubtype_[foundation::kFvLong] = true;
  } else {
    if (!decoded) {
      v.Release();
      v.Init();
      v.DecodeWire(letter, keyData, keyLength);
      decoded = true;
    }
    (v.subtype == 0 ? zeroSubtype_ : otherSubtype_)[v.type & 0xFF] = true;
    if (v.type == foundation::kFvLong) {
      number = (static_cast<u64>(v.subtype & 0xFFFF) << kSubtypeShift) | static_cast<u32>(v.GetLongRaw());
      byNumber = true;
    } else if (!KeyOf(v, &key_)) {
      return false;
    }
  }
  if (zeroSubtype_[foundation::kFvLong] && otherSubtype_[foundation::kFvLong]) return false;
  if (!byNumber && zeroSubtype_[v.type & 0xFF] && otherSubtype_[v.type & 0xFF]) return false;
  size_t hash = 0;
  i64 index = -1;
  if (byNumber) {
    index = numbers_.Find(number);
  } else {
    hash = std::hash<std::string_view>{}(key_);
    index = table_.Find(key_, hash, groups_);
  }
  if (index < 0) {
    if (!decoded) {
      v.Release();
      v.Init();
      v.DecodeWire(letter, keyData, keyLength);
    }
    std::string valueKey;
    if (!KeyOf(v, &valueKey) || !SurvivesSeenRecord(v, valueKey)) return false;
    index = NewGroup(i, byNumber, number, hash);
  } else {
    previous_[i] = groups_[static_cast<size_t>(index)].last;
  }
  groups_[static_cast<size_t>(index)].last = i;
  groupOf_[i] = static_cast<u32>(index);
  return true;
}

i64 OnePassGrouping::NewGroup(u32 i, bool byNumber, u64 number, size_t hash) {
  const i64 index = static_cast<i64>(groups_.size());
  groups_.emplace_back();
  GroupMerge& g = groups_.back();
  g.first = i;
  g.byClient = rows_[i].size() < 8;
  g.byNumber = byNumber;
  if (byNumber) {
    numbers_.Add(number, static_cast<u32>(index));
  } else {
    g.value = key_;
    g.hash = hash;
    table_.AddLast(groups_);
  }
  return index;
}

void OnePassGrouping::ReadChanges() {
  for (u32 i = static_cast<u32>(rows_.size()); i-- > 0;) {
    if (groupOf_[i] == kNoRow) continue;
    GroupMerge& g = groups_[groupOf_[i]];
    if (i == g.first || g.byClient) continue;
    const u64 summary = summaries_[i];
    if (!(summary & kReadAgain) && (summary & (kReadAgain - 1) & ~g.carriedLow) == 0) {
      // Every number it carries a later change carries: only its kind can matter.
      g.merged = true;
      const u8 kind = static_cast<u8>(SummaryKind(summary));
      if (kind != 0 && !g.laterKind) {
        const char field[3] = {'B', static_cast<char>(kKindField), static_cast<char>(kind)};
        g.fields.append(field, 3);
      }
      g.laterKind = g.laterKind || kind != 0;
      continue;
    }
    if (!ReadChange(rows_[i], &g)) {
      g.byClient = true;
      std::string().swap(g.fields);
    }
  }
}

i32 OnePassGrouping::Write(QornLibClient* out) const {
  out->Clear();
  out->StartRecord("ARAY");
  std::string merged;
  for (const GroupMerge& g : groups_) {
    if (g.byClient) {
      std::vector<u32> members;
      for (u32 r = g.last; r != kNoRow; r = previous_[r]) members.push_back(r);
      std::reverse(members.begin(), members.end());
      EmbedGroupByMerging(rows_, members, out);
    } else {
      merged.clear();
      AppendMergedGroup(rows_[g.first], g, &merged);
      EmbedAll(out, reinterpret_cast<const u8*>(merged.data()) + 1, merged.size() - 1);
    }
  }
  return static_cast<i32>(groups_.size());
}

}  // namespace

i32 QornLibClientTools::GroupBy(u32 fieldId, QornLibClient* out) {
  if (!out || out == current_) return 0;
  OnePassGrouping grouping(RowsOf(current_));
  if (!grouping.FileRows(fieldId)) return GroupByMerging(fieldId, out);
  grouping.ReadChanges();
  return grouping.Write(out);
}

i32 QornLibClientTools::GroupByMerging(u32 fieldId, QornLibClient* out) {
  if (!out || out == current_) return 0;
  const std::vector<std::string_view> rows = RowsOf(current_);
  out->Clear();
  out->StartRecord("ARAY");
  QornLibClient seen;
  seen.StartRecord("TEMP");
  QornLibClientTools seenValues(&seen);
  std::vector<FieldValue> values(rows.size());
  std::vector<bool> has(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    has[i] = internal::RowFieldValue(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()),
                                     fieldId, &values[i]);
  }
  i32 groups = 0;
  for (u32 i = 0; i < rows.size(); ++i) {
    if (!has[i] || seenValues.HasGroupValue(values[i])) continue;
    std::vector<u32> members{i};
    for (u32 j = i + 1; j < rows.size(); ++j) {
      if (has[j] && values[i].SameAs(values[j])) members.push_back(j);
    }
    EmbedGroupByMerging(rows, members, out);
    ++groups;
    seen.AddValue(30, &values[i]);
  }
  return groups;
}

i32 QornLibClientTools::HasGroupValue(const FieldValue& value) {
  if (!current_) return 0;
  FieldValue held;
  for (i32 k = 0; current_->GetFieldValue(30, &held, k); ++k) {
    if (held.SameAs(value)) return 1;
  }
  return 0;
}

}  // namespace lw::data
