// The field iterator against hand-built records: what each field reads as, where a walk stops, and that
// no cut or hostile input makes it read past the end or loop.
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

}  // namespace
