// The plain reply read in one look: taken exactly when it is the address and the embedded record alone,
// answering as the general reader does; every other shape (more fields, wrong lengths) is declined.
#include "exchange/request/plain_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "exchange/request/reply_parts.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange::internal {
namespace {

// The callback adds the fields, so each case decides which ones follow the "QERP" head and in what
// order. The bytes are copied out because the client ends with this call.
std::vector<u8> Reply(const std::function<void(records::QornLibClient&)>& fields) {
  records::QornLibClient r;
  r.StartRecord("QERP");
  fields(r);
  return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
}

const u8 kAddress[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<u8> Answer(size_t fill) {
  records::QornLibClient a;
  a.StartRecord("ANSW");
  const std::vector<u8> bytes(fill, 0x42);
  a.AddString(3, bytes.data(), static_cast<i32>(fill));
  return {a.GetTxBuffer(), a.GetTxBuffer() + a.GetTxLength()};
}

TEST(PlainReply, TakesTheUsualReplyAsTheGeneralReaderDoes) {
  for (size_t fill : {0u, 188u, 5000u}) {
    const std::vector<u8> answer = Answer(fill);
    const std::vector<u8> r = Reply([&](records::QornLibClient& c) {
      c.AddString(kReplyRequestAddress, kAddress, 32);
      c.EmbedRecordBytes(answer.data(), static_cast<i32>(answer.size()));
    });
    const u8 *address = nullptr, *record = nullptr;
    i32 length = 0;
    ASSERT_TRUE(ReadPlainReply(r.data(), r.size(), &address, &record, &length)) << fill;
    // The general reader walks the same bytes as a reference. Comparing pointers, not just
    // contents, shows that both readers point into the reply itself.
    const ReplyFields fields(r.data(), r.size());
    const u8* data = nullptr;
    i32 n = 0;
    ASSERT_TRUE(fields.Field(kReplyRequestAddress, &data, &n));
    EXPECT_EQ(address, data);
    ASSERT_TRUE(fields.FirstEmbedded(&data, &n));
    EXPECT_EQ(record, data);
    EXPECT_EQ(length, n);
    EXPECT_EQ(std::vector<u8>(record, record + length), answer);
  }
}

TEST(PlainReply, DeclinesEveryOtherShape) {
  const std::vector<u8> answer = Answer(40);
  const i32 alen = static_cast<i32>(answer.size());
  auto plain = [&](records::QornLibClient& c) {
    c.AddString(kReplyRequestAddress, kAddress, 32);
    c.EmbedRecordBytes(answer.data(), alen);
  };
  struct Case {
    const char* what;
    std::vector<u8> reply;
  };
  std::vector<Case> cases = {
      {"acknowledgement wanted", Reply([&](records::QornLibClient& c) { plain(c); c.AddLong(kReplyWantsAck, 1); })},
      {"side record", Reply([&](records::QornLibClient& c) {
         c.AddString(kReplyRequestAddress, kAddress, 32);
         // This field starts at byte 43, where the embedding mark of a plain reply belongs, so the
         // valid record after it does not help.
         c.AddString(kReplySideRecord, answer.data(), alen);
         c.EmbedRecordBytes(answer.data(), alen);
       })},
      {"address of 31 bytes", Reply([&](records::QornLibClient& c) {
         c.AddString(kReplyRequestAddress, kAddress, 31);
         c.EmbedRecordBytes(answer.data(), alen);
       })},
      {"another field first", Reply([&](records::QornLibClient& c) {
         c.AddString(kReplyFilePath, kAddress, 32);
         c.EmbedRecordBytes(answer.data(), alen);
       })},
      {"parts announced", Reply([&](records::QornLibClient& c) {
         c.AddString(kReplyRequestAddress, kAddress, 32);
         c.AddLong(kReplyTotal, 100);
       })},
      {"wrong tag", Reply(plain)},
  };
  // The last case starts as a valid reply; changing only its first byte leaves the tag check as
  // the one reason to decline it.
  cases.back().reply[0] = 'X';
  const std::vector<u8> base = Reply(plain);
  // Each case changes one byte of a fresh copy of the valid reply, so a wrong acceptance points at
  // a single check.
  auto changed = [&](const char* what, size_t at, u8 value) {
    std::vector<u8> r = base;
    r[at] = value;
    cases.push_back({what, r});
  };
  // Byte 4 is the low byte of the reply's length word. With a 40-byte answer both lengths stay
  // below 256, so changing the low byte is enough.
  changed("length word one short", 4, static_cast<u8>(base.size() - 1));
  // The embedded record starts at 8 (head) + 3 (field start) + 32 (address) + 1 (mark) = 44, which
  // puts its length word at 48.
  changed("embedded length word one long", 48, static_cast<u8>(answer.size() + 1));
  changed("embedded length word one short", 48, static_cast<u8>(answer.size() - 1));
  changed("embedded length word below its head", 48, 7);
  changed("no embedding mark", 43, 't');
  std::vector<u8> trailing = base;
  trailing.push_back(0);
  // The outer length is raised to match the added byte, so that check passes and the reply is
  // declined because the embedded record ends one byte early.
  trailing[4] = static_cast<u8>(trailing.size());
  cases.push_back({"a byte after the record", trailing});
  // A plain reply needs at least 44 + 8 = 52 bytes. At 50 the embedded length word, bytes 48 to
  // 51, is itself cut, so the size must be tested before it is read.
  cases.push_back({"cut short", std::vector<u8>(base.begin(), base.begin() + 50)});
  for (const Case& c : cases) {
    const u8 *address = nullptr, *record = nullptr;
    i32 length = 0;
    EXPECT_FALSE(ReadPlainReply(c.reply.data(), c.reply.size(), &address, &record, &length)) << c.what;
  }
}

}  // namespace
}  // namespace lw::exchange::internal
