// Reply parts from another process: assembly of covered parts, gaps, bounds, sequence notices; reply
// blocks; and a bounded mutation run of the fuzz body over well-formed replies.
#include "exchange/request/reply_parts.h"

#include <gtest/gtest.h>

#include <random>

#include "exchange/request/reply_fuzz_body.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

// Builds one "QERP" reply part and returns a copy of its bytes, since the client that holds them
// ends with the call. A negative total, part size or number leaves that field out, which is how
// the tests below make later parts that carry only offset, number and bytes.
std::vector<u8> Part(i64 total, i64 part_size, i64 offset, i64 number, const std::string& bytes, bool last) {
  records::QornLibClient r;
  r.StartRecord("QERP");
  if (total >= 0) r.AddLong(kReplyTotal, static_cast<u32>(total));
  if (part_size >= 0) r.AddLong(kReplyPartSize, static_cast<u32>(part_size));
  // Only -1 means absent here, so that other negative offsets can be sent: -4 goes out as the word
  // 0xFFFFFFFC.
  if (offset != -1) r.AddLong(kReplyPartOffset, static_cast<u32>(offset));
  if (number >= 0) r.AddLong(kReplyPartNumber, static_cast<u32>(number));
  r.AddString(kReplyPartBytes, reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size()));
  if (last) r.AddLong(kReplyPartLast, 1);
  return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
}

TEST(PartAssembly, StartRefusesTotalsAndPartSizesOutOfBounds) {
  // Start is called below with a largest total of 1000 and a largest part size of 64. The pair
  // 1000 and 64 sits on both limits and passes, while 1001 or 65 is one too many. A -1 makes Part
  // leave the field out, so a missing total or part size is refused like a 0.
  struct Case {
    i64 total, part;
    bool ok;
  } cases[] = {{10, 4, true}, {0, 4, false}, {-1, 4, false}, {100, 0, false}, {100, -1, false},
               {100, 65, false}, {1001, 4, false}, {1000, 64, true}, {0x7FFFFFFF, 64, false}};
  for (const Case& c : cases) {
    PartAssembly p;
    const std::vector<u8> r = Part(c.total, c.part, 0, 0, "", false);
    EXPECT_EQ(p.Start(r.data(), r.size(), 1000, 64), c.ok) << c.total << " " << c.part;
  }
}

TEST(PartAssembly, CoveredPartsAssembleGapsAndBadOffsetsFail) {
  std::string notice;
  {
    PartAssembly p;
    const auto a = Part(10, 4, 0, 0, "abcd", false);
    ASSERT_TRUE(p.Start(a.data(), a.size(), 100, 4));
    EXPECT_EQ(p.Add(a.data(), a.size(), &notice), PartAssembly::kMore);
    // Out of order but complete: accepted, with a notice for the jump.
    const auto c = Part(-1, -1, 8, 2, "ij", true);
    const auto b = Part(-1, -1, 4, 1, "efgh", false);
    EXPECT_EQ(p.Add(b.data(), b.size(), &notice), PartAssembly::kMore);
    EXPECT_EQ(p.Add(c.data(), c.size(), &notice), PartAssembly::kDone);
    EXPECT_EQ(std::string(p.bytes().begin(), p.bytes().end()), "abcdefghij");
  }
  {
    PartAssembly p;
    const auto a = Part(10, 4, 0, 0, "abcd", false);
    ASSERT_TRUE(p.Start(a.data(), a.size(), 100, 4));
    EXPECT_EQ(p.Add(a.data(), a.size(), &notice), PartAssembly::kMore);
    const auto c = Part(-1, -1, 8, 2, "ij", false);
    EXPECT_EQ(p.Add(c.data(), c.size(), &notice), PartAssembly::kMore);
    EXPECT_EQ(notice, "Ring packet sequence issue Exp=1 Got=2");
    // The expected number follows the last one received, so after 2 it is 3. This part only
    // repeats offset 8, so bytes 4-7 stay uncovered. The jump in numbers alone gave just a notice
    // above; it is the gap under a last part that must fail.
    const auto d = Part(-1, -1, 8, 4, "ij", true);
    EXPECT_EQ(p.Add(d.data(), d.size(), &notice), PartAssembly::kFailed) << "bytes 4-7 never came";
    EXPECT_EQ(notice, "Ring packet sequence issue Exp=3 Got=4");
  }
  // Each offset breaks the bounds of a 10-byte total in its own way for a 4-byte part: 7 would end
  // at 11, -4 arrives as a huge unsigned word, and 0x7FFFFFFF plus 4 no longer fits a signed
  // 32-bit number.
  for (i64 offset : {i64{7}, i64{-4}, i64{0x7FFFFFFF}}) {
    PartAssembly p;
    const auto a = Part(10, 4, 0, 0, "abcd", false);
    ASSERT_TRUE(p.Start(a.data(), a.size(), 100, 4));
    const auto bad = Part(-1, -1, offset, 1, "wxyz", true);
    EXPECT_EQ(p.Add(bad.data(), bad.size(), &notice), PartAssembly::kFailed) << offset;
  }
  PartAssembly p;
  // Five bytes would fit the total of 10, so the part size of 4 is the only limit broken here.
  const auto a = Part(10, 4, 0, 0, "abcde", false);
  ASSERT_TRUE(p.Start(a.data(), a.size(), 100, 4));
  EXPECT_EQ(p.Add(a.data(), a.size(), &notice), PartAssembly::kFailed) << "longer than the part size";
}

TEST(LocateReply, ModesOfTheBlock) {
  const u8 area[4] = {1, 2, 3, 4};
  auto block = [](i32 mode, bool embed) {
    records::QornLibClient r;
    r.StartRecord("XXXX");
    r.AddLong(1, static_cast<u32>(mode));
    if (embed) {
      r.OpenSubRecord("RPLY");
      r.AddLong(2, 5);
      r.CloseSubRecord();
    }
    // A reply block: u32 length, then the fields.
    std::vector<u8> b(r.GetTxBuffer() + 4, r.GetTxBuffer() + r.GetTxLength());
    // The copy above begins 4 bytes in, which drops the tag and leaves the length word in front.
    // That word is overwritten with the size of what remains.
    const u32 n = static_cast<u32>(b.size());
    std::memcpy(b.data(), &n, 4);
    return b;
  };
  const records::ByteRange a(area, 4);
  auto one = block(1, true);
  records::ByteRange got = LocateReply(one.data(), one.size(), a);
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(std::memcmp(got.data(), "RPLY", 4), 0);
  auto two = block(2, false);
  // Mode 2 hands back the caller's area; comparing pointers shows that nothing was copied.
  EXPECT_EQ(LocateReply(two.data(), two.size(), a).data(), area);
  // This block embeds a record too, so the empty answer comes from the mode and not from a missing
  // record.
  auto none = block(3, true);
  EXPECT_TRUE(LocateReply(none.data(), none.size(), a).empty());
  std::vector<u8> cut = one;
  const u32 claims = static_cast<u32>(cut.size() + 100);
  std::memcpy(cut.data(), &claims, 4);
  EXPECT_TRUE(LocateReply(cut.data(), cut.size(), a).empty()) << "a block longer than what is there";
}

// A reply's fields read in one walk, against the readers, over replies as servers write them and as
// they could be bent: numbers repeated, an embedded record among them, more numbers than one walk keeps,
// a length word other than the size, bytes behind the last field that are none. The mutation run below
// also holds the one walk to the readers for every mutated reply.
TEST(ReplyFields, OneWalkAnswersAsTheReaders) {
  const std::string address(32, 'a');
  records::QornLibClient inner;
  inner.StartRecord("ANSW");
  inner.AddLong(3, 7);
  records::QornLibClient plain;
  plain.StartRecord("QERP");
  plain.AddString(kReplyRequestAddress, reinterpret_cast<const u8*>(address.data()), 32);
  plain.AddLong(kReplyWantsAck, 1);
  plain.AddLong(kReplyWantsAck, 0);  // the first one counts
  const size_t embedded_at = static_cast<size_t>(plain.GetTxLength());  // its '+', then tag and length word
  plain.EmbedRecordBytes(inner.GetTxBuffer(), inner.GetTxLength());
  plain.AddCString(kReplyFilePath, "/nowhere");
  const std::vector<u8> whole(plain.GetTxBuffer(), plain.GetTxBuffer() + plain.GetTxLength());
  records::QornLibClient many;
  many.StartRecord("QERP");
  for (u32 id = 1; id <= 40; ++id) many.AddLong(id, id * 3);
  const std::vector<u8> crowded(many.GetTxBuffer(), many.GetTxBuffer() + many.GetTxLength());
  std::vector<u8> longer_word = whole;
  longer_word[4] = static_cast<u8>(longer_word[4] + 9);
  std::vector<u8> shorter_word = whole;
  shorter_word[4] = static_cast<u8>(shorter_word[4] - 9);
  std::vector<u8> junk_behind = whole;
  junk_behind.push_back(0xFE);
  // The length word grows along with the vector, so the stray byte counts as part of the record
  // and the walk has to deal with it.
  junk_behind[4] = static_cast<u8>(junk_behind[4] + 1);
  // The three edits below reach the embedded length word at embedded_at + 5, past the '+' and a
  // 4-byte tag, so they all rest on this position.
  ASSERT_EQ(whole[embedded_at], '+');
  // The embedded record's own length word bent: past the reply's end, under its header, and 0.
  std::vector<u8> embedded_past_end = whole;
  embedded_past_end[embedded_at + 5] = 0xF0;
  std::vector<u8> embedded_under_header = whole;
  embedded_under_header[embedded_at + 5] = 7;
  std::vector<u8> embedded_empty = whole;
  std::memset(&embedded_empty[embedded_at + 5], 0, 4);
  for (const std::vector<u8>& r : {whole, crowded, longer_word, shorter_word, junk_behind, embedded_past_end,
                                   embedded_under_header, embedded_empty}) {
    testing::CheckOneWalk(r);
  }
  const internal::ReplyFields fields(whole.data(), whole.size());
  i32 ack = -1;
  ASSERT_TRUE(fields.Long(kReplyWantsAck, &ack));
  EXPECT_EQ(1, ack);
  const u8* data = nullptr;
  i32 length = 0;
  ASSERT_TRUE(fields.FirstEmbedded(&data, &length));
  EXPECT_EQ(0, std::memcmp(data, "ANSW", 4));
  EXPECT_EQ(inner.GetTxLength(), length);
  i32 forty = 0;
  // Field 40 is the last one in the crowded reply, with the value 40 * 3 = 120. It must be found
  // although it lies past what one walk keeps.
  EXPECT_TRUE(internal::ReplyFields(crowded.data(), crowded.size()).Long(40, &forty));
  EXPECT_EQ(120, forty);
}

TEST(ReplyMutation, MutatedRepliesStayInBounds) {
  std::vector<u8> seed;
  auto put = [&](const std::vector<u8>& r) {
    // Each reply in the input follows its size in two bytes, low byte first: a 300-byte reply
    // would get 44, then 1.
    seed.push_back(static_cast<u8>(r.size()));
    seed.push_back(static_cast<u8>(r.size() >> 8));
    seed.insert(seed.end(), r.begin(), r.end());
  };
  put(Part(10, 4, 0, 0, "abcd", false));
  put(Part(-1, -1, 4, 1, "efgh", false));
  put(Part(-1, -1, 8, 2, "ij", true));
  std::mt19937 random(27);
  for (int i = 0; i < 20000; ++i) {
    std::vector<u8> input = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    // An edit may land on a size prefix as well as inside a reply, so the split into replies is
    // bent too. Bytes are overwritten, but none are added or removed.
    for (int e = 0; e < edits; ++e) input[random() % input.size()] = static_cast<u8>(random());
    testing::ReplyOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace lw::exchange
