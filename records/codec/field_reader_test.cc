// The codec's field reader on its own: no client object, the '*' group's items told to a plain sink.
#include "records/codec/field_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"

using namespace lw::records;

namespace {

// Turns each call into one string in arrival order, so a single vector comparison checks both the
// order and the content of what the sink was told. A field's entry holds its byte count, not its
// bytes.
struct Recorder : FieldGroupSink {
  std::vector<std::string> said;
  void Begin() override { said.push_back("begin"); }
  void Field(u32 id, ByteRange field) override {
    said.push_back("field " + std::to_string(id) + " " + std::to_string(field.size()));
  }
  void Text(u8 kind, const u8* data, i32 length) override {
    said.push_back("text " + std::to_string(kind) + " " + std::string(reinterpret_cast<const char*>(data), length));
  }
};

// With no value asked for, both fields go through the inline fast path. 'E' takes a two-byte head
// and 'E' - 'A' = 4 data bytes, hence a span of 6; the 't' field takes a three-byte head and 2
// data bytes, which ends exactly at end.
TEST(FieldReaderTest, ReadsNarrowFieldsAndTheirOwnBytes) {
  const u8 bytes[] = {'E', 7, 1, 0, 0, 0, 't', 9, 2, 'h', 'i'};
  const u8* p = bytes;
  const u8* end = bytes + sizeof bytes;
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  ByteRange span;
  NextField(&p, end, &id, &data, &length, &type, nullptr, nullptr, &span);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(type, 'E');
  EXPECT_EQ(length, 4);
  EXPECT_EQ(span.data(), bytes);
  EXPECT_EQ(span.size(), 6u);
  // Continues from where the first call left p, so this also checks that the cursor moved by the
  // whole first field.
  NextField(&p, end, &id, &data, &length, &type, nullptr, nullptr, &span);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(type, 's');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "hi");
  EXPECT_EQ(p, end);
}

// The length word claims 9 bytes behind a six-byte head, 15 in all, but only 7 are there. The fast
// path declines such a field and the general reader then sets the cursor to null.
TEST(FieldReaderTest, AFieldThatPassesTheEndEndsTheWalk) {
  const u8 bytes[] = {'s', 1, 9, 0, 0, 0, 'x'};
  const u8* p = bytes;
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  NextField(&p, bytes + sizeof bytes, &id, &data, &length, nullptr);
  EXPECT_EQ(p, nullptr);
}

TEST(FieldReaderTest, AGroupTellsItsItemsToTheSink) {
  // '*', length word, a named text (kind 2, "ab"), the wrapped field 'E' 5, another text (kind 3).
  std::vector<u8> g = {'*', 0, 0, 0, 0, 2, 2, 'a', 'b', 1, 'E', 5, 9, 0, 0, 0, 3, 1, 'z'};
  // The length counts from its own word, so only the '*' byte is left out: 19 - 1 = 18.
  lw::foundation::StoreU32(g.data() + 1, static_cast<u32>(g.size() - 1));
  const u8* p = g.data();
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  Recorder sink;
  NextField(&p, g.data() + g.size(), &id, &data, &length, &type, nullptr, &sink);
  EXPECT_EQ(p, g.data() + g.size());
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(type, 'E');
  // The field's 6 bytes run from its 'E' to its last data byte; the item's kind byte 1 in front is
  // not part of them.
  EXPECT_EQ(sink.said, (std::vector<std::string>{"begin", "text 2 ab", "field 5 6", "text 3 z"}));

  // Without a sink the group reads as its first field.
  p = g.data();
  // Cleared so that the check below can't pass on the number left by the first read.
  id = 0;
  NextField(&p, g.data() + g.size(), &id, &data, &length, &type);
  EXPECT_EQ(p, g.data() + g.size());
  EXPECT_EQ(id, 5u);
}

TEST(FieldReaderTest, MakeByteRangeIsEmptyForABadPair) {
  const u8 b[4] = {};
  EXPECT_TRUE(MakeByteRange(nullptr, b + 4).empty());
  EXPECT_TRUE(MakeByteRange(b + 4, b).empty());
  EXPECT_TRUE(MakeByteRange(b, b).empty());
  EXPECT_EQ(MakeByteRange(b, b + 4).size(), 4u);
}

TEST(FieldReaderTest, DecodeFieldValueReadsTheOneFieldAtItsStart) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    bool read;
    // Kept apart from read because a filler succeeds and still leaves the value alone.
    i32 value;  // 42: the value as it was
  } cases[] = {
      {"number", {'E', 1, 7, 0, 0, 0, 'E', 2, 8, 0, 0, 0}, true, 7},
      {"prefixed number", {'$', 'E', 1, 9, 0, 0, 0}, true, 9},
      {"group as its first field", {'*', 16, 0, 0, 0, 1, 'E', 2, 4, 0, 0, 0, 1, 'E', 3, 5, 0, 0, 0}, true, 4},
      {"filler", {'-'}, true, 42},
      {"number cut short", {'E', 1, 7}, false, 42},
      {"no field", {0, 'E', 1, 7, 0, 0, 0}, false, 42},
  };
  for (const Case& c : cases) {
    lw::foundation::FieldValue v;
    // A known start value for every case shows whether the decoder wrote anything.
    v.SetLong(42);
    EXPECT_EQ(DecodeFieldValue(c.bytes.data(), c.bytes.data() + c.bytes.size(), &v), c.read) << c.name;
    EXPECT_EQ(v.GetLong(), c.value) << c.name;
  }
  lw::foundation::FieldValue v;
  EXPECT_FALSE(DecodeFieldValue(nullptr, nullptr, &v));
}

// kCommonFields is read by the inline readers of programs built against earlier headers: its rows stay as
// they were, whatever table the readers here use.
TEST(FieldReaderTest, TheExportedCommonTableKeepsItsRows) {
  using wire::CommonLayout;
  struct Row {
    u8 type;
    CommonLayout layout;
    u8 fixedSize, idBytes, letter;
  };
  // 'A' has a fixed size of 0, as the rows without a layout do, so only the layout tells them
  // apart. Wide 'Z' gives 'Z' - 'A' = 25 data bytes and a four-byte number.
  const Row rows[] = {
      {'A', CommonLayout::kFixed, 0, 1, 'A'},          {'E', CommonLayout::kFixed, 4, 1, 'E'},
      {'Z' | 0x80, CommonLayout::kFixed, 25, 4, 'Z'},  {'i', CommonLayout::kFixed, 8, 1, 'i'},
      {'e' | 0x80, CommonLayout::kFixed, 8, 4, 'e'},   {'.', CommonLayout::kFixed, 4, 1, '.'},
      {'t', CommonLayout::kShortText, 0, 1, 's'},      {'s' | 0x80, CommonLayout::kText, 0, 4, 's'},
      // Bytes that are no common field, the filler and the other layouts among them: one-byte numbers.
      {0, CommonLayout::kNone, 0, 1, 0},               {'-', CommonLayout::kNone, 0, 1, 0},
      {'r', CommonLayout::kNone, 0, 1, 0},             {'#', CommonLayout::kNone, 0, 1, 0},
      {'1' | 0x80, CommonLayout::kNone, 0, 1, 0},      {0xFF, CommonLayout::kNone, 0, 1, 0},
  };
  for (const Row& r : rows) {
    const wire::CommonFieldKind k = wire::kCommonFields.kind[r.type];
    // The cast to int makes a failure print the type byte as a number instead of a character.
    EXPECT_EQ(k.layout, r.layout) << int{r.type};
    EXPECT_EQ(k.fixedSize, r.fixedSize) << int{r.type};
    EXPECT_EQ(k.idBytes, r.idBytes) << int{r.type};
    EXPECT_EQ(k.letter, r.letter) << int{r.type};
  }
}

}  // namespace
