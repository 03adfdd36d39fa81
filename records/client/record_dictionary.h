// Walks over dictionary records: a client whose record holds "DMEF" field definitions (10 number,
// 162 name, 166 further names) and "DMEG" group definitions (1100 tag, 1108 names, their own "DMEF"
// records). The text readers resolve names through them.
//
// Thread safety: pure functions over caller memory.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"
#include "records/codec/foundation_names.h"

namespace lw::records::dict {

inline constexpr u32 kTagDmef = 0x46454D44u;  // "DMEF"
inline constexpr u32 kTagDmeg = 0x47454D44u;  // "DMEG"

// The fields a client's getters read: its reply when it holds more than a header, else its transmit
// record. Empty for a null client.
ByteRange ClientFields(QornLibClient* client);

// The fields of the record at [record, record + length): from record + 8 to the smaller of its length
// word and length.
ByteRange RecordFields(const u8* record, i32 length);

// Calls f(record, length) for every embedded '+' record in r (tag 0: any), in order, until f returns
// true. Returns whether f stopped the walk.
template <class F>
bool ForEachEmbedded(ByteRange r, u32 tag, F&& f) {
  FieldIterator it(r);
  FieldView field;
  while (it.Next(&field)) {
    if (field.type == '+' && (tag == 0 || wire::TagIs(field.data, tag)) && f(field.data, field.length)) return true;
  }
  return false;
}

// Calls f(data, length, type) for every field with the number in r until f returns true.
template <class F>
bool ForEachField(ByteRange r, u32 id, F&& f) {
  FieldIterator it(r);
  FieldView field;
  while (it.Next(&field)) {
    if (field.id == id && f(field.data, field.length, field.type)) return true;
  }
  return false;
}

// The text of the first field with the number in the record (empty when absent).
RString FieldText(const u8* record, i32 length, u32 id);
// The number of the first field with the number, converted (0 when absent).
i32 FieldLong(const u8* record, i32 length, u32 id);

// Equality ignoring ASCII letter case over exactly the two lengths.
bool SameNoCase(const char* a, i32 an, const char* b, i32 bn);

// The definitions of one dictionary level indexed by name, built once per read so that resolving a
// name costs a hash lookup instead of a walk over every definition (and nothing where the level has no
// definition of that kind). Lookups give the index of the first definition (in record order) that
// matches, or -1.
class DictIndex {
 public:
  struct Def {
    u32 tag = 0;        // the embedded record's tag
    u32 number = 0;     // "DMEF" field 10
    RString name;       // "DMEF" field 162
    u32 groupTag = 0;   // "DMEG" field 1100, first four characters
    ByteRange fields;  // the definition's own fields: the dictionary of what it stands for
  };

  explicit DictIndex(ByteRange dict);

  const Def& Get(i32 index) const { return defs_[static_cast<size_t>(index)]; }
  // "DMEF" whose 162 equals name ignoring case.
  i32 FindByName(const char* name, i32 n) const { return byName_.empty() ? -1 : Find(byName_, Lower(name, n)); }
  // "DMEF" whose first 166 equals name ignoring case.
  i32 FindByFirstAlternative(const char* name, i32 n) const {
    return byFirstAlt_.empty() ? -1 : Find(byFirstAlt_, Lower(name, n));
  }
  // "DMEF" whose 162 or any 166 equals name ignoring case.
  i32 FindByAnyName(const char* name, i32 n) const {
    return byAnyName_.empty() ? -1 : Find(byAnyName_, Lower(name, n));
  }
  // Any record whose tag equals a 4-character name ignoring case.
  i32 FindByTag(const char* name, i32 n) const { return n == 4 && !byTag_.empty() ? Find(byTag_, Lower(name, n)) : -1; }
  // "DMEG" whose 1108 (groupNames) or 1100 and 1108 (withTag) equal name exactly.
  i32 FindGroup(const char* name, i32 n, bool withTag) const {
    const Map& m = withTag ? byGroupTagOrName_ : byGroupName_;
    return m.empty() ? -1 : Find(m, std::string(name, static_cast<size_t>(n)));
  }
  // "DMEF" with the number and a non-empty name.
  i32 FindByNumber(u32 number) const;
  // The level's own fields 1106 (first number for unknown names, 0 = off) and 1107 (the highest;
  // 1106's value when absent).
  i32 AutoFirst() const { return autoFirst_; }
  i32 AutoLast() const { return autoLast_; }

 private:
  using Map = std::unordered_map<std::string, i32>;
  static std::string Lower(const char* p, i32 n);
  static i32 Find(const Map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : it->second;
  }

  std::vector<Def> defs_;
  Map byName_, byFirstAlt_, byAnyName_, byTag_, byGroupName_, byGroupTagOrName_;
  std::unordered_map<u32, i32> byNumber_;
  i32 autoFirst_ = 0;
  i32 autoLast_ = 0;
};

// Indexes of the dictionary levels met during one read, made on first use.
class DictIndexCache {
 public:
  const DictIndex& Get(ByteRange dict) {
    // The rows of an array share one level: the level asked for last is most often asked for again.
    if (last_ && dict.data() == lastKey_) return *last_;
    auto& slot = cache_[dict.data()];
    if (!slot) slot = std::make_unique<DictIndex>(dict);
    lastKey_ = dict.data();
    last_ = slot.get();
    return *slot;
  }

 private:
  std::unordered_map<const u8*, std::unique_ptr<DictIndex>> cache_;
  const u8* lastKey_ = nullptr;
  const DictIndex* last_ = nullptr;
};

}  // namespace lw::records::dict
