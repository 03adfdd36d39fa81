// Grouping rows by a field's text: later rows of a group are merged into its first row as change
// records (flags 0).
//
// Merging one change after another rebuilds the group's record once per row. The answer of such a run
// has a closed form, so each group is written once, straight into the new record:
//   merge(image, change) = the change's fields numbered 100 or more, in order
//                          + its kind (field 11) as a byte field, when it carries one
//                          + the image's fields, less those numbered 100 or more that the change
//                            carries, and less field 11 when the change carried a kind.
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

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr u32 kNoRow = 0xFFFFFFFFu;
constexpr u32 kKindField = 11;

// The numbers the merge copies from a change (as signed numbers, 100 or more); below that the image's
// own fields are kept.
bool ChangeCarries(u32 id) { return static_cast<i32>(id) >= 100; }

// The row's field as grouping text, as RowFieldText gives it, without building a string for the two
// common kinds: a text (up to a NUL) and a 32-bit number (its decimal form). buffer holds at least 16
// characters; spill receives the text of any other kind. Nothing when the row lacks the field.
std::optional<std::string_view> KeyOf(std::string_view row, u32 fieldId, char* buffer, std::string* spill) {
  const u8* record = reinterpret_cast<const u8*>(row.data());
  const i32 length = static_cast<i32>(row.size());
  const u8* data = nullptr;
  i32 n = 0;
  u8 type = 0;
  if (!internal::FindRowField(record, length, fieldId, &data, &n, &type)) return std::nullopt;
  if (type == 's') {
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, static_cast<size_t>(n));
    const size_t size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : static_cast<size_t>(n);
    return std::string_view(text, size);
  }
  if (type == 'E' && n == 4) {
    const auto r = std::to_chars(buffer, buffer + 16, static_cast<i32>(foundation::LoadU32(data)));
    return std::string_view(buffer, static_cast<size_t>(r.ptr - buffer));
  }
  *spill = internal::RowFieldText(record, length, fieldId);
  return std::string_view(*spill);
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
  const u8* cursor = reinterpret_cast<const u8*>(row.data()) + 8;
  const u8* end = reinterpret_cast<const u8*>(row.data()) + row.size();
  while (cursor && cursor < end) {
    const u8* at = cursor;
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor || cursor == at) return;
    if (*at == '-') continue;
    if (!f(at, cursor, id, type, data, n)) return;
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
  std::string value;              // the field's text its rows share
  size_t hash = 0;                // of value
  u32 first = kNoRow;             // the group's first row: the image
  u32 last = kNoRow;              // its last row
  bool merged = false;            // a change was merged
  bool byClient = false;          // the group needs the merge run change by change
  bool laterKind = false;         // a change read so far (a later one) carried a kind
  std::string fields;             // what the changes read so far leave, in the merged record's order
  NumberSet carried;              // the numbers they carry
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
    for (size_t i = 0; i + 1 < groups.size(); ++i) Place(groups, i);
  }

  std::vector<u32> slots_;  // 0 empty, else the group's index + 1
  size_t mask_ = 0;
};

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
  for (size_t i = 0; i < count; ++i) carried.Add(numbers[i]);
  for (const u32 id : more) carried.Add(id);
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
  WalkMergeFields(image, [&](const u8* at, const u8* next, u32 id, u8 type, const u8*, i32) {
    const u32 number = type == '+' ? 0xFFFFFFFFu : id;
    const bool kept = ChangeCarries(number) ? !g.carried.Has(number) : !(number == kKindField && g.laterKind);
    if (kept) out->append(reinterpret_cast<const char*>(at), static_cast<size_t>(next - at));
    return true;
  });
  const u32 length = static_cast<u32>(out->size() - start);
  for (int i = 0; i < 4; ++i) (*out)[start + 4 + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

// One group merged change by change through the client's merge, appended to out as a row (a record
// shorter than a header is left out, as rebuilding the rows leaves it out).
void AppendGroupByMerging(const std::vector<std::string_view>& rows, const std::vector<u32>& previous, u32 first,
                          u32 last, std::string* out) {
  std::vector<u32> members;
  for (u32 r = last; r != first; r = previous[r]) members.push_back(r);
  QornLibClient image;
  image.AppendRaw(reinterpret_cast<const u8*>(rows[first].data()), static_cast<i32>(rows[first].size()));
  QornLibClient change;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    change.Clear();
    change.AppendRaw(reinterpret_cast<const u8*>(rows[*it].data()), static_cast<i32>(rows[*it].size()));
    image.MergeChangeRecord(&change, 0);
  }
  if (image.GetTxLength() < 8) return;
  out->push_back('+');
  out->append(reinterpret_cast<const char*>(image.GetTxBuffer()), static_cast<size_t>(image.GetTxLength()));
}

}  // namespace

i32 QornLibClientTools::GroupBy(u32 fieldId) {
  std::string rebuilt;
  std::vector<std::string_view> rows;
  Split(&rebuilt, &rows);
  groupValues_.clear();
  // Each row's group, groups in the order of their first rows; previous links a group's rows from its
  // last back to its first, for the groups merged change by change.
  std::vector<GroupMerge> groups;
  GroupTable table;
  std::vector<u32> groupOf(rows.size());
  std::vector<u32> previous(rows.size(), kNoRow);
  char buffer[16];
  std::string spill;
  for (u32 i = 0; i < rows.size(); ++i) {
    // Rows without the field belong to no group and are left out of the result.
    const std::optional<std::string_view> found = KeyOf(rows[i], fieldId, buffer, &spill);
    if (!found) {
      groupOf[i] = kNoRow;
      continue;
    }
    const std::string_view key = *found;
    const size_t hash = std::hash<std::string_view>{}(key);
    i64 index = table.Find(key, hash, groups);
    if (index < 0) {
      index = static_cast<i64>(groups.size());
      groups.emplace_back();
      GroupMerge& g = groups.back();
      g.value.assign(key);
      g.hash = hash;
      g.first = i;
      g.byClient = rows[i].size() < 8;
      table.AddLast(groups);
    } else {
      previous[i] = groups[static_cast<size_t>(index)].last;
    }
    groups[static_cast<size_t>(index)].last = i;
    groupOf[i] = static_cast<u32>(index);
  }
  // The changes, last row first: each group's changes arrive in the order the closed form reads them, and
  // the rows are read in one sweep through the record instead of group by group across it.
  for (u32 i = static_cast<u32>(rows.size()); i-- > 0;) {
    if (groupOf[i] == kNoRow) continue;
    GroupMerge& g = groups[groupOf[i]];
    if (i == g.first || g.byClient) continue;
    if (!ReadChange(rows[i], &g)) {
      g.byClient = true;
      std::string().swap(g.fields);
    }
  }
  for (const GroupMerge& g : groups) {
    if (g.byClient) {
      AppendGroupByMerging(rows, previous, g.first, g.last, &rebuilt);
    } else {
      AppendMergedGroup(rows[g.first], g, &rebuilt);
    }
  }
  Install(&rebuilt);
  groupValues_.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) groupValues_.emplace(std::move(groups[i].value), static_cast<u32>(i));
  return static_cast<i32>(groups.size());
}

i32 QornLibClientTools::GroupByMerging(u32 fieldId) {
  std::string rebuilt;
  std::vector<std::string_view> rows;
  Split(&rebuilt, &rows);
  groupValues_.clear();
  std::vector<u32> firstRow;
  std::vector<u32> lastRow;
  std::vector<u32> previous(rows.size(), kNoRow);
  for (u32 i = 0; i < rows.size(); ++i) {
    if (!internal::RowHasField(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()), fieldId)) {
      continue;
    }
    const std::string value =
        internal::RowFieldText(reinterpret_cast<const u8*>(rows[i].data()), static_cast<i32>(rows[i].size()), fieldId);
    auto [it, added] = groupValues_.emplace(value, static_cast<u32>(firstRow.size()));
    if (added) {
      firstRow.push_back(i);
      lastRow.push_back(i);
    } else {
      previous[i] = lastRow[it->second];
      lastRow[it->second] = i;
    }
  }
  for (size_t g = 0; g < firstRow.size(); ++g) AppendGroupByMerging(rows, previous, firstRow[g], lastRow[g], &rebuilt);
  Install(&rebuilt);
  return static_cast<i32>(firstRow.size());
}

i32 QornLibClientTools::HasGroupValue(const char* text) const {
  if (!text) return 0;
  return groupValues_.count(std::string_view(text)) ? 1 : 0;
}

}  // namespace lw::data
