// The field iterator against hand-built records: what each field reads as, where a walk stops, and that
// no cut or hostile input makes it read past the end or loop. Every walk's end is also asked of
// FieldsReadToEnd, which must say the same.
#include "records/codec/field_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lw::records;

namespace {

using Bytes = std::vector<u8>;

// "id:type:length" for each field read, then "!" when the walk broke off.
std::string Walk(const Bytes& b, size_t size) {
  FieldIterator it(ByteRange(b.data(), size));
  FieldView f;
  std::string out;
  const u8* expectAt = b.data();
  while (it.Next(&f)) {
    EXPECT_EQ(f.at, expectAt);
    EXPECT_GT(f.next, f.at);
    EXPECT_LE(f.next, b.data() + size);
    expectAt = f.next;
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<i32>(f.id)) + ':' + static_cast<char>(f.type) + ':' + std::to_string(f.length);
  }
  EXPECT_FALSE(it.Next(&f));  // an ended walk stays ended
  EXPECT_EQ(FieldsReadToEnd(ByteRange(b.data(), size)), !it.broken());
  if (it.broken()) out += out.empty() ? "!" : " !";
  return out;
}
std::string Walk(const Bytes& b) { return Walk(b, b.size()); }

const Bytes kMixed = {
    'E', 7, 1, 0, 0, 0,               // i32
    't', 9, 2, 'h', 'i',              // short text, reads as 's'
    '-',                              // filler
    0xC5, 1, 1, 0, 0, 4, 0, 0, 0,     // wide i32, number 257
    's', 3, 0, 0, 0, 0,               // empty text
    '$', 'A', 4,                      // prefixed null
    '+', 'T', 'A', 'G', '1', 8, 0, 0, 0,  // embedded empty record
    'i', 0, 0, 0, 0, 0, 0, 0, 0, 0,   // double, number 0
};

TEST(FieldIteratorTest, ReadsEachKindOfField) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string fields;
  } cases[] = {
      {"empty", {}, ""},
      {"mixed", kMixed, "7:E:4 9:s:2 0:-:0 257:E:4 3:s:0 -3:A:0 -1:+:8 0:i:8"},
      {"filler only", {'-', '-'}, "0:-:0 0:-:0"},
      {"decimal short form", {'#', 0x08, 5, 0x12, 0x34}, "5:#:4"},
      {"group reads as its first field", {'*', 14, 0, 0, 0, 2, 1, 'a', 1, 'E', 6, 1, 0, 0, 0}, "6:E:4"},
      {"group without a field", {'*', 7, 0, 0, 0, 2, 1, 'a', 'E', 2, 0, 0, 0, 0}, "0:*:0 2:E:4"},
      {"bang field", {'!', 4, 0, 0, 0, 10, 0, 0, 0, 'x', 'y'}, "4:!:2"},
      {"byte that is no field", {'E', 1, 0, 0, 0, 0, 0, 'E', 2, 0, 0, 0, 0}, "1:E:4 !"},
      {"length past the end", {'s', 1, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, "!"},
      {"embedded length below its header", {'+', 'T', 'A', 'G', '1', 7, 0, 0, 0}, "!"},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.bytes), c.fields) << c.name;
}

TEST(FieldIteratorTest, AFillerOrAnEmptyGroupShowsNothingOfTheFieldBefore) {
  const Bytes b = {'t', 3, 1, 'x', '-', '*', 4, 0, 0, 0};
  FieldIterator it(ByteRange(b.data(), b.size()));
  FieldView f;
  ASSERT_TRUE(it.Next(&f));
  EXPECT_EQ(f.data, b.data() + 3);
  for (u8 type : {u8{'-'}, u8{'*'}}) {
    ASSERT_TRUE(it.Next(&f));
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.id, 0u);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.length, 0);
  }
  EXPECT_FALSE(it.Next(&f));
  EXPECT_FALSE(it.broken());
}

// Cut anywhere, a record reads as the fields wholly before the cut, and breaks off unless the cut falls
// between two fields.
TEST(FieldIteratorTest, ARecordCutAtEveryByteReadsOnlyWholeFields) {
  std::vector<std::string> names;
  std::vector<size_t> ends;
  FieldIterator it(ByteRange(kMixed.data(), kMixed.size()));
  FieldView f;
  while (it.Next(&f)) {
    names.push_back(std::to_string(static_cast<i32>(f.id)) + ':' + static_cast<char>(f.type) + ':' +
                    std::to_string(f.length));
    ends.push_back(static_cast<size_t>(f.next - kMixed.data()));
  }
  ASSERT_EQ(ends.back(), kMixed.size());
  for (size_t cut = 0; cut <= kMixed.size(); ++cut) {
    // Copied, so that reading past the cut is a fault the sanitizers see.
    const Bytes part(kMixed.begin(), kMixed.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string expect;
    size_t whole = 0;
    for (; whole < ends.size() && ends[whole] <= cut; ++whole) expect += (whole ? " " : "") + names[whole];
    if (cut != (whole ? ends[whole - 1] : 0)) expect += expect.empty() ? "!" : " !";
    EXPECT_EQ(Walk(part, part.size()), expect) << "cut at " << cut;
  }
}

TEST(FieldIteratorTest, NestingBeyondTheLimitEndsTheWalk) {
  for (i32 depth : {kMaxFieldDepth, kMaxFieldDepth + 1}) {
    Bytes b(static_cast<size_t>(depth), '$');
    b.insert(b.end(), {'E', 1, 0, 0, 0, 0});
    EXPECT_EQ(Walk(b), depth <= kMaxFieldDepth ? "-3:E:4" : "!") << depth;
  }
}

TEST(FieldIteratorTest, ARangeFromNothingIsEmpty) {
  FieldIterator none;
  FieldIterator backwards(kMixed.data() + 4, kMixed.data());
  FieldView f;
  EXPECT_FALSE(none.Next(&f));
  EXPECT_FALSE(backwards.Next(&f));
  EXPECT_FALSE(backwards.broken());
}

TEST(FieldIteratorTest, FindFieldCountsOccurrencesOfANumber) {
  const Bytes b = {'E', 5, 1, 0, 0, 0, 'E', 6, 2, 0, 0, 0, 'E', 5, 3, 0, 0, 0, 'E', 0, 4, 0, 0, 0, '-'};
  const ByteRange r(b.data(), b.size());
  struct Case {
    u32 id;
    i32 occurrence;
    i32 value;  // 0: not found
  } cases[] = {{5, 0, 1}, {5, -4, 1}, {5, 1, 3}, {5, 2, 0}, {6, 0, 2}, {7, 0, 0},
               // A GroupBy key of 0 meets a real field numbered 0, then the filler, which carries no data.
               {0, 0, 4}, {0, 1, -1}};
  for (const Case& c : cases) {
    FieldView f;
    const bool found = FindField(r, c.id, &f, c.occurrence);
    EXPECT_EQ(found, c.value != 0) << c.id << "/" << c.occurrence;
    if (c.value > 0) {
      EXPECT_EQ(f.data[0], c.value) << c.id << "/" << c.occurrence;
    } else if (c.value < 0) {
      EXPECT_TRUE(f.type == '-' && f.data == nullptr);
    }
  }
  EXPECT_TRUE(FindField(r, 6, nullptr));
  EXPECT_EQ(FieldWireLetter(0xEA), 'j');
  EXPECT_EQ(FieldWireLetter('s'), 's');
}

// A record of the fields given: tag "TEST", then a length word of declared (the true length when -1).
Bytes Record(const Bytes& fields, i64 declared = -1, size_t trailing = 0) {
  const u32 word = static_cast<u32>(declared < 0 ? static_cast<i64>(fields.size()) + 8 : declared);
  Bytes b = {'T', 'E', 'S', 'T', static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
             static_cast<u8>(word >> 24)};
  b.insert(b.end(), fields.begin(), fields.end());
  b.insert(b.end(), trailing, 'E');
  return b;
}

// "id:type:length" of each field of the whole record in b's first available bytes, "!" when broken.
std::string WalkRecord(const Bytes& b, i64 available, FieldWalk options = kPlainFields) {
  FieldIterator it = FieldIterator::OfRecord(b.empty() ? nullptr : b.data(), available, options);
  FieldView f;
  std::string out;
  while (it.Next(&f)) {
    EXPECT_LE(f.next, b.data() + available);
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<i32>(f.id)) + ':' + static_cast<char>(f.type) + ':' + std::to_string(f.length);
  }
  if (it.broken()) out += out.empty() ? "!" : " !";
  return out;
}

TEST(FieldIteratorTest, AWholeRecordIsWalkedAsFarAsItsLengthWordWithinTheBytes) {
  const Bytes fields = {'E', 1, 5, 0, 0, 0, 'B', 2, 9};
  const i64 whole = static_cast<i64>(fields.size()) + 8;
  struct Case {
    const char* name;
    Bytes bytes;
    i64 available;
    std::string fields;
  } cases[] = {
      {"whole", Record(fields), whole, "1:E:4 2:B:1"},
      {"bytes behind the record are not its fields", Record(fields, -1, 6), whole + 6, "1:E:4 2:B:1"},
      {"header only", Record({}), 8, ""},
      {"nothing", {}, 0, "!"},
      {"shorter than a header", Record({}), 7, "!"},
      {"negative count of bytes", Record(fields), -1, "!"},
      {"length word below the header", Record(fields, 7), whole, "!"},
      {"length word beyond the bytes", Record(fields), whole - 1, "!"},
      {"length word cutting a field", Record(fields, whole - 1), whole, "1:E:4 !"},
  };
  for (const Case& c : cases) EXPECT_EQ(WalkRecord(c.bytes, c.available), c.fields) << c.name;

  // The ranges of the record's fields: behind the header to the caller's end, or to the length word.
  const Bytes r = Record(fields, whole - 3, 4);
  EXPECT_EQ(FieldsAfterHeader(r.data(), whole).data(), r.data() + 8);
  EXPECT_EQ(FieldsAfterHeader(r.data(), whole).size(), fields.size());
  EXPECT_EQ(FieldsAfterHeader(r.data(), r.data() + 8).size(), 0u);
  EXPECT_EQ(FieldsAfterHeader(nullptr, whole).size(), 0u);
  EXPECT_EQ(DeclaredRecordFields(r.data(), static_cast<i64>(r.size())).size(), fields.size() - 3);
  EXPECT_EQ(DeclaredRecordFields(r.data(), whole - 5).size(), fields.size() - 5);  // cut to the bytes
  EXPECT_EQ(DeclaredRecordFields(Record(fields, 7).data(), whole).size(), 0u);
  EXPECT_EQ(DeclaredRecordFields(r.data(), 7).size(), 0u);
}

// A named group: '*', its length, a name text (kind 2), then its wrapped fields (kind 1).
Bytes Group(const std::string& name, const std::vector<Bytes>& wrapped) {
  Bytes items;
  auto put = [&items](u8 b) { items.push_back(b); };
  put(2);
  put(static_cast<u8>(name.size()));
  for (char c : name) put(static_cast<u8>(c));
  for (const Bytes& w : wrapped) {
    put(1);
    for (u8 b : w) put(b);
  }
  const u32 length = static_cast<u32>(items.size()) + 4;
  Bytes b = {'*', static_cast<u8>(length), static_cast<u8>(length >> 8), 0, 0};
  for (u8 x : items) b.push_back(x);
  return b;
}

TEST(FieldIteratorTest, GroupNamesAndMarkersAreHandedOnlyWhenAskedFor) {
  const Bytes e5 = {'E', 5, 1, 0, 0, 0};
  const Bytes s6 = {'t', 6, 2, 'h', 'i'};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // "id:type:length", then "=name" for a named view and "$" for a marker.
  auto walk = [](const Bytes& b, FieldWalk options) {
    FieldIterator it(ByteRange(b.data(), b.size()), options);
    FieldView f;
    std::string out;
    while (it.Next(&f)) {
      if (!out.empty()) out += ' ';
      out += std::to_string(static_cast<i32>(f.id)) + ':' + static_cast<char>(f.type) + ':' + std::to_string(f.length);
      const ByteRange name = it.GroupName(f);
      if (!name.empty()) out += "=" + std::string(name.begin(), name.end());
      if (it.IsMarker(f)) out += "$";
    }
    if (it.broken()) out += " !";
    return out;
  };
  const auto both = static_cast<FieldWalk>(kGroupNames | kMarkers);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string plain;
    std::string handed;  // with both options
  } cases[] = {
      {"named group, then a field shows no name", join({Group("total", {e5}), s6}), "5:E:4 6:s:2", "5:E:4=total 6:s:2"},
      {"a group of two reads as its last field", Group("pair", {e5, s6}), "5:E:4", "6:s:2=pair"},
      {"a group without a field", Group("none", {}), "0:*:0", "0:*:0=none"},
      {"a group without a name", Group("", {e5}), "5:E:4", "5:E:4"},
      {"a marker", join({{'$'}, e5, s6}), "-3:E:4 6:s:2", "5:E:4$ 6:s:2"},
      {"a marked group reads as its first field", join({{'$'}, Group("g", {e5, s6})}), "-3:E:4", "5:E:4$"},
      {"a marker at the end", join({s6, {'$'}}), "6:s:2 !", "6:s:2 !"},
      {"a marker of nothing but its prefix", {'$', 0}, " !", " !"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.bytes, kPlainFields), c.plain) << c.name;
    EXPECT_EQ(walk(c.bytes, both), c.handed) << c.name;
  }
  Bytes broken = Group("g", {e5, s6});
  broken[broken.size() - s6.size()] = 0;  // the second field's type byte is no field
  // A broken item behind the first field: the plain walk never reads it, the named walk does.
  EXPECT_EQ(walk(broken, kPlainFields), "5:E:4");
  EXPECT_EQ(walk(broken, kGroupNames), " !");
  // The options apply to a whole record's walk too.
  EXPECT_EQ(WalkRecord(Record(join({{'$'}, e5})), 15, kMarkers), "5:E:4");
}

}  // namespace
