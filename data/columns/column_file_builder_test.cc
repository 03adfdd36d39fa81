/*
 * Checks the byte forms of single column values, then whole files made by the builder in both
 * layouts. The encoding tests pin exact bytes, and the file tests use the same encoders to work
 * out what each column should hold. Plain files are split by a small walk of their own before the
 * recordset's reader sees them, and interleaved ones are put back together by Reassemble, so a
 * builder error is not hidden by a matching one in a reader. Each file test works in a fresh
 * folder, where counting the entries shows whether temporaries were left behind.
 */
#include "data/columns/column_file_builder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/columns/column_value_encoding.h"
#include "data/recordset/qorn_lib_client_datc.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_variant.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

using foundation::Variant;
using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// Upper-case pairs parted by single spaces, so that a failed comparison can be read directly; the
// blank after the last pair is dropped.
std::string Hex(const Bytes& b) {
  std::string out;
  // Two digits, a blank and the terminating null fill it exactly.
  char two[4];
  for (u8 c : b) {
    std::snprintf(two, sizeof two, "%02X ", c);
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

Bytes LongBytes(i32 v) {
  Bytes b;
  EncodeColumnLong(v, &b);
  return b;
}

Bytes VariantBytes(const Variant& v) {
  Bytes b;
  EncodeColumnVariant(v, &b);
  return b;
}

TEST(ColumnValueEncoding, GoldenBytes) {
  struct LongCase { i32 v; const char* hex; };
  // 0, 1 and -1 have one-byte codes of their own. 127 is the largest value here in the one-byte
  // form; 128 already takes the four-byte form, low byte first.
  for (const LongCase& k : {LongCase{0, "13"}, {1, "14"}, {-1, "15"}, {127, "01 7F"}, {128, "04 80 00 00 00"},
                            {-2, "04 FE FF FF FF"}}) {
    SCOPED_TRACE(k.v);
    EXPECT_EQ(k.hex, Hex(LongBytes(k.v)));
  }

  struct VariantCase { const char* what; Variant v; const char* hex; };
  std::vector<VariantCase> cases;
  auto add = [&](const char* what, u16 vt, auto set, const char* hex) {
    Variant v;
    v.vt = vt;
    set(&v);
    cases.push_back({what, v, hex});
  };
  // A variant has a two-byte form as well: 300 is 0x012C, stored as 2C 01. The next case shows
  // that 32767 no longer uses it.
  add("I4 300", foundation::kVtI4, [](Variant* v) { v->i4 = 300; }, "02 2C 01");
  add("I4 32767", foundation::kVtI4, [](Variant* v) { v->i4 = 32767; }, "04 FF 7F 00 00");
  add("I4 0", foundation::kVtI4, [](Variant* v) { v->i4 = 0; }, "13");
  add("R8 0", foundation::kVtR8, [](Variant* v) { v->r8 = 0.0; }, "13");
  add("R8 1", foundation::kVtR8, [](Variant* v) { v->r8 = 1.0; }, "14");
  add("R8 2.5", foundation::kVtR8, [](Variant* v) { v->r8 = 2.5; }, "10 00 00 00 00 00 00 04 40");
  add("CY 0", foundation::kVtCy, [](Variant* v) { v->cy = 0; }, "13");
  // Currency counts ten-thousandths, so 1.5 is 15000, or 0x3A98, stored low byte first in eight
  // bytes.
  add("CY 1.5", foundation::kVtCy, [](Variant* v) { v->cy = 15000; }, "11 98 3A 00 00 00 00 00 00");
  // Unlike the zeros of the other number types, a zero date keeps its full form and so stays a
  // date.
  add("DATE 0", foundation::kVtDate, [](Variant* v) { v->date = 0.0; }, "12 00 00 00 00 00 00 00 00");
  // True is -1 in the variant, yet it must give the code for 1, not the one for -1.
  add("BOOL true", foundation::kVtBool, [](Variant* v) { v->boolean = -1; }, "14");
  add("BOOL false", foundation::kVtBool, [](Variant* v) { v->boolean = 0; }, "13");
  add("UI1 200", foundation::kVtUi1, [](Variant* v) { v->ui1 = 200; }, "01 C8");
  add("I1 -5 (read back unsigned otherwise)", foundation::kVtI1, [](Variant* v) { v->i1 = -5; }, "04 FB FF FF FF");
  add("I2 -5", foundation::kVtI2, [](Variant* v) { v->i2 = -5; }, "04 FB FF FF FF");
  add("I2 5", foundation::kVtI2, [](Variant* v) { v->i2 = 5; }, "02 05 00");
  add("empty", foundation::kVtEmpty, [](Variant*) {}, "FD");
  add("null", foundation::kVtNull, [](Variant*) {}, "FD");
  add("R4 has no form", foundation::kVtR4, [](Variant* v) { v->r4 = 1.5f; }, "FE");
  // Trailing blanks and tabs go before the length is taken, so the length byte is 2, not 5.
  add("text trimmed", foundation::kVtBstr, [](Variant* v) { v->bytes = "ab  \t"; }, "22 02 61 62");
  add("blank text", foundation::kVtBstr, [](Variant* v) { v->bytes = "   "; }, "21");
  // Wide text arrives as UTF-8, a lone surrogate as U+FFFD, its trailing blanks removed.
  add("wide text", foundation::kVtBstr,
      [](Variant* v) { *v = foundation::WideTextVariant(std::u16string{u'\u00e9', char16_t(0xD800), u' ', u' '}); },
      "22 05 C3 A9 EF BF BD");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.hex, Hex(VariantBytes(k.v)));
  }

  Bytes text;
  const std::string long300(300, 'x');
  // Longer text has a four-byte length after its code: 300 is 2C 01 00 00, and 1 + 4 + 300 makes
  // the 305 bytes expected below.
  ASSERT_TRUE(EncodeColumnText(long300.data(), long300.size(), &text));
  EXPECT_EQ("20 2C 01 00 00", Hex(Bytes(text.begin(), text.begin() + 5)));
  EXPECT_EQ(305u, text.size());
  Bytes empty;
  EncodeColumnText("", 0, &empty);
  EXPECT_EQ("21", Hex(empty));
}

TEST(ColumnValueEncoding, PackedDecimal) {
  i32 bytes = 0;
  EXPECT_DOUBLE_EQ(12.5, DecodePackedDecimal(0x5A21, &bytes));  // nibbles 1, 2, point, 5
  EXPECT_EQ(2, bytes);
  // The nibble B marks the point just as A does, but also makes the number negative.
  EXPECT_DOUBLE_EQ(-12.5, DecodePackedDecimal(0x5B21, &bytes));
  EXPECT_EQ(2, bytes);
  EXPECT_DOUBLE_EQ(12345678, DecodePackedDecimal(0x87654321, &bytes));  // no point: 8 digits, lowest first
  EXPECT_EQ(4, bytes);
  EXPECT_DOUBLE_EQ(3, DecodePackedDecimal(0xA3, &bytes));  // point in the first byte, nothing after it
  EXPECT_EQ(1, bytes);
}

class ColumnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lw_colfile_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so templ holds the real folder
    // afterwards.
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Returns a record still open for more fields, as the builder appends its own to it. Ownership
  // passes to the builder through AddColumn, so no test deletes the pointer.
  static records::QornLibClient* Descriptor(const char* name) {
    auto* d = new records::QornLibClient;
    d->StartRecord("DATC");
    d->AddText(20, name);
    return d;
  }
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  i32 FilesIn(const std::string& folder) {
    return static_cast<i32>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  std::string folder_;
};

// Follows values through Finish and back out through the recordset's reader. The builder lives in
// an inner scope because its destructor is what removes the temporaries counted afterwards.
TEST_F(ColumnFile, PlainFileOfThreeColumnsReadsBackThroughTheCollections) {
  const std::string out = folder_ + "/out.datc";
  {
    QornLibFileDATC_MultipleBuilder b;
    b.SetTempFolder(folder_);
    ASSERT_NE(nullptr, b.OpenOutput(out.c_str()));
    ASSERT_EQ(0, b.AddColumn(Descriptor("id")));
    ASSERT_EQ(1, b.AddColumn(Descriptor("name")));
    ASSERT_EQ(2, b.AddColumn(Descriptor("price")));
    EXPECT_EQ(4, FilesIn(folder_));  // the output and one temporary per column
    const std::string longName(300, 'l');
    const char* names[] = {"a", "", longName.c_str(), "dd"};
    for (i32 row = 0; row < 4; ++row) {
      // Gives -1, 99, 199 and 299, which fall on both sides of 127, where the encoding of a long
      // widens.
      b.AddLong(0, row * 100 - 1);
      b.AddText(1, names[row], static_cast<i32>(std::strlen(names[row])));
      Variant price;
      price.vt = foundation::kVtR8;
      price.r8 = row + 0.25;
      b.AddValue(2, price);
    }
    EXPECT_EQ(4, b.GetRowCount());
    ASSERT_TRUE(b.Finish());
  }
  EXPECT_EQ(1, FilesIn(folder_));  // no temporary left

  const Bytes file = ReadFile(out);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(0, std::memcmp(file.data(), "ARAY", 4));
  EXPECT_EQ(file.size(), foundation::LoadU32(file.data() + 4));

  // Walk the embedded records independently of the reader under test.
  std::vector<Bytes> columns;
  // at stands on the '+', so the record starts at at + 1 and its length word lies four bytes
  // further, at at + 5. That length covers the record's header, fields and data, and 1 + n leads
  // to the next '+'.
  for (size_t at = 8; at < file.size();) {
    ASSERT_EQ('+', file[at]);
    const u32 n = foundation::LoadU32(file.data() + at + 5);
    ASSERT_LE(at + 1 + n, file.size());
    columns.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at) + 1, file.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
    at += 1 + n;
  }
  ASSERT_EQ(3u, columns.size());

  const char* expectedNames[] = {"id", "name", "price"};
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(expectedNames[c]);
    records::QornLibClient source;
    source.SetReply(columns[c].data(), static_cast<i32>(columns[c].size()));
    i32 v = 0;
    ASSERT_EQ(1, source.GetLong(18, &v, 0));
    EXPECT_EQ(8192, v);
    // Field 7 is the row count, which the builder appends only in Finish, so it shows that the
    // descriptor was completed.
    ASSERT_EQ(1, source.GetLong(7, &v, 0));
    EXPECT_EQ(4, v);
    QornLibClientDATC datc;
    datc.Load(&source);
    EXPECT_EQ(1, datc.NameIs(expectedNames[c]));
    EXPECT_EQ(4, datc.RowCount());
    for (i32 row = 0; row < 4; ++row) {
      SCOPED_TRACE(row);
      foundation::FieldValue value;
      datc.GetValue(row, &value);
      if (c == 0) {
        EXPECT_EQ(row * 100 - 1, value.GetLong());
      }
      if (c == 1 && row == 1) {
        // An empty text comes back as null: the file keeps no difference between the two for this
        // reader.
        EXPECT_TRUE(value.IsNull());
      }
      if (c == 1 && row == 2) {
        EXPECT_EQ(std::string(300, 'l'), value.CStr());
      }
      if (c == 1 && row == 3) {
        EXPECT_STREQ("dd", value.CStr());
      }
      if (c == 2) {
        EXPECT_DOUBLE_EQ(row + 0.25, value.GetDouble());
      }
    }
  }
}

// A failed column must stop the whole file, not just be left out of it, and the output that was
// already created must be gone afterwards.
TEST_F(ColumnFile, AColumnWithoutItsTemporaryMakesFinishRefuse) {
  const std::string out = folder_ + "/out.datc";
  {
    QornLibFileDATC_MultipleBuilder b;
    b.SetTempFolder(folder_ + "/missing");  // the temporary cannot be created there
    ASSERT_NE(nullptr, b.OpenOutput(out.c_str()));
    EXPECT_EQ(-1, b.AddColumn(Descriptor("id")));
    // Index 0 does exist, since a failed column keeps its slot; the value is turned away for the
    // lack of a stream, before the row is counted.
    b.AddLong(0, 5);
    EXPECT_EQ(0, b.GetRowCount());  // the column took no value
    EXPECT_TRUE(b.HasFailed());
    EXPECT_FALSE(b.Finish());
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(0, FilesIn(folder_));

  // Without an opened output Finish returns false at once, having nothing to close or remove.
  QornLibFileDATC_MultipleBuilder noOutput;
  EXPECT_FALSE(noOutput.Finish());
}

TEST_F(ColumnFile, TemporariesAreOwnerOnly) {
  const std::string out = folder_ + "/out.datc";
  QornLibFileDATC_MultipleBuilder b;
  b.SetTempFolder(folder_);
  ASSERT_NE(nullptr, b.OpenOutput(out.c_str()));
  ASSERT_EQ(0, b.AddColumn(Descriptor("a")));
  // Looks while the builder is alive, because the temporaries go with it. The output shares the
  // folder and is passed over by its name.
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.path().filename().string().rfind("temp_", 0) != 0) continue;
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(e.path()).permissions() & fs::perms::all);
  }
  b.AddLong(0, 3);
  EXPECT_TRUE(b.Finish());
}


// Re-assembles each column's bytes from an interleaved file: the index areas name the column of every
// block; the tails follow the last block.
std::vector<Bytes> Reassemble(const Bytes& file, size_t firstArea, size_t areaSize, size_t firstEntry,
                              size_t columns) {
  // Positions in the file are tracked by three values: area is the start of the current index
  // area, entry an offset inside it, and next the first byte not yet consumed. With 8-byte areas
  // and a first entry at 2, the first area names three blocks, so the second area starts 8 + 3 x
  // 8192 bytes after the first.
  std::vector<Bytes> out(columns);
  size_t area = firstArea;
  size_t entry = firstEntry;
  size_t next = firstArea + areaSize;  // where the next block lies
  for (;;) {
    if (entry + 2 > areaSize) {  // the area is full: the next one follows the blocks
      area = next;
      next = area + areaSize;
      entry = 0;
    }
    EXPECT_LE(area + entry + 2, file.size());
    // EXPECT only records a failure and goes on, so the bounds are tested again here to keep a
    // damaged file from being read past its end.
    if (area + entry + 2 > file.size()) return out;
    const u32 column = (static_cast<u32>(file[area + entry]) << 8) | file[area + entry + 1];
    entry += 2;
    if (column == 0xFFFF) break;
    EXPECT_LT(column, columns);
    EXPECT_LE(next + 8192, file.size());
    if (column >= columns || next + 8192 > file.size()) return out;
    out[column].insert(out[column].end(), file.begin() + static_cast<std::ptrdiff_t>(next),
                       file.begin() + static_cast<std::ptrdiff_t>(next + 8192));
    next += 8192;
  }
  // After the end mark come the tails: column and count as 32-bit words, low byte first, then
  // count bytes. They are appended last, so each column's bytes stay in order.
  while (next + 8 <= file.size()) {
    const u32 column = foundation::LoadU32(file.data() + next);
    const u32 count = foundation::LoadU32(file.data() + next + 4);
    EXPECT_LT(column, columns);
    EXPECT_LE(next + 8 + count, file.size());
    if (column >= columns || next + 8 + count > file.size()) return out;
    out[column].insert(out[column].end(), file.begin() + static_cast<std::ptrdiff_t>(next + 8),
                       file.begin() + static_cast<std::ptrdiff_t>(next + 8 + count));
    next += 8 + count;
  }
  // No byte may be left over, which also catches a cut-off tail head.
  EXPECT_EQ(next, file.size());
  return out;
}

// Sends out 1 + 5 + 1 = 7 blocks for the three columns. The first area has room for three entries
// and the second for four, so a third area is opened that holds only the end mark, the case where
// an area fills exactly at the last block.
TEST_F(ColumnFile, InterleavedBlocksReassembleIntoEachColumnsPlainData) {
  const std::string out = folder_ + "/out.datc";
  std::vector<Bytes> expected(3);
  u8 index[8];  // four entries per area: several areas are needed
  std::memset(index, 0, sizeof index);
  size_t headerSize = 0;
  {
    QornLibFileDATC_MultipleBuilder b;
    b.SetTempFolder(folder_);
    ASSERT_NE(nullptr, b.OpenOutput(out.c_str()));
    records::QornLibClient header;
    header.StartRecord("HEAD");
    header.AddLong(1, 77);
    b.WriteHeader(&header);
    // The index area begins where the header ends, so this length is also its offset in the file.
    headerSize = static_cast<size_t>(header.GetTxLength());
    b.SetIndexBuffer(index, sizeof index, 1);  // the first entry at (1 + 1) & ~1 = 2
    for (const char* name : {"small", "text", "mixed"}) ASSERT_GE(b.AddColumn(Descriptor(name)), 0);

    // Column 0: 8192 one-byte values make exactly one full block and leave nothing waiting.
    for (i32 i = 0; i < 8192; ++i) b.AddLong(0, 0);
    expected[0].assign(8192, 0x13);
    EXPECT_EQ(0, b.GetBytesUsed(0));
    // Column 1: texts around the block size, one of them longer than a block.
    for (size_t n : {8191u, 8192u, 8193u, 20000u, 3u}) {
      const std::string text(n, static_cast<char>('a' + n % 26));
      b.AddText(1, text.data(), static_cast<i32>(n));
      // The encoders append to the vector, so expected collects the column's whole byte sequence.
      EncodeColumnText(text.data(), n, &expected[1]);
    }
    // Column 2: numbers, and a partly filled block flushed on request.
    for (i32 i = 0; i < 1000; ++i) {
      b.AddLong(2, i * 1000);
      EncodeColumnLong(i * 1000, &expected[2]);
    }
    b.FlushBlock(2);
    // Rounds up to a multiple of 8192: 5000 bytes would become 8192. The padding is zero because
    // this is the column's first block, fresh from the resize.
    expected[2].resize(((expected[2].size() + 8191) / 8192) * 8192, 0);  // the flushed block is whole
    // Must start a new block after the flush, and ends up in the column's tail.
    b.AddLong(2, 5);
    EncodeColumnLong(5, &expected[2]);
    ASSERT_TRUE(b.Finish());
  }
  EXPECT_EQ(1, FilesIn(folder_));
  const Bytes file = ReadFile(out);
  ASSERT_GT(file.size(), headerSize);
  EXPECT_EQ(0, std::memcmp(file.data(), "HEAD", 4));
  const std::vector<Bytes> got = Reassemble(file, headerSize, sizeof index, 2, 3);
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(expected[c].size(), got[c].size());
    EXPECT_TRUE(expected[c] == got[c]);
  }
}

// An entry takes two bytes, so a one-byte buffer cannot hold even the end mark. Finish sees the
// failure flag before it assembles anything and removes the output.
TEST_F(ColumnFile, AnIndexBufferTooSmallForOneEntryIsRefused) {
  const std::string out = folder_ + "/out.datc";
  QornLibFileDATC_MultipleBuilder b;
  b.SetTempFolder(folder_);
  ASSERT_NE(nullptr, b.OpenOutput(out.c_str()));
  u8 index[1] = {};
  b.SetIndexBuffer(index, 1, 0);
  EXPECT_TRUE(b.HasFailed());
  EXPECT_FALSE(b.Finish());
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace lw::data
