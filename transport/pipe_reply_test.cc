/*
 * Feeds the reply reader from an in-memory source and checks which records it takes, then checks
 * that QERR displaces an earlier reply. Record builds the bytes, with the announced length and the
 * number of bytes sent chosen separately, and BytesSource hands them out.
 */
#include "transport/pipe_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lw::transport {
namespace {

// Bytes handed out in pieces of at most `piece`, then the end.
class BytesSource final : public ReplySource {
 public:
  // piece must be at least 1; with 0 the loop in Read would never advance.
  BytesSource(std::vector<u8> bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  size_t Read(u8* data, size_t n) override {
    size_t got = 0;
    // Short pieces are joined until n is met, so a count below n means the end, as the reader
    // expects. With piece 3, an 8-byte header takes rounds of 3, 3 and 2.
    while (got < n && at_ < bytes_.size()) {
      size_t k = std::min({n - got, bytes_.size() - at_, piece_});
      std::memcpy(data + got, bytes_.data() + at_, k);
      at_ += k;
      got += k;
    }
    return got;
  }

 private:
  std::vector<u8> bytes_;
  size_t piece_;
  size_t at_ = 0;
};

// Bytes past the header are 0x5A filler. Length 40 with 5 sent gives the tag and the single length
// byte 0x28.
std::vector<u8> Record(const char* tag, u32 length, size_t sent) {
  std::vector<u8> r(sent, 0x5A);
  for (size_t i = 0; i < 4 && i < sent; ++i) r[i] = static_cast<u8>(tag[i]);
  for (size_t i = 0; i < 4 && 4 + i < sent; ++i) r[4 + i] = static_cast<u8>(length >> (8 * i));
  return r;
}

TEST(PipeReplyTest, OnlyOneWholeRecordWithinTheCapIsTaken) {
  struct Case {
    const char* what;
    u32 length;
    size_t sent;
    i32 cap;
    i32 expect;  // bytes taken, 0 none
  } cases[] = {
      {"header only, length 8", 8, 8, 1024, 8},
      {"whole record", 40, 40, 1024, 40},
      {"bytes after the record are not part of it", 40, 50, 1024, 40},
      {"record exactly at the cap", 64, 64, 64, 64},
      {"nothing", 8, 0, 1024, 0},
      {"half a header", 8, 5, 1024, 0},
      {"truncated body", 40, 39, 1024, 0},
      {"length below 8", 7, 8, 1024, 0},
      {"length 0", 0, 8, 1024, 0},
      {"over the cap", 65, 65, 64, 0},
      {"huge length", 0xFFFFFFF0u, 8, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The outcome must not depend on how the bytes are split, so each case runs with all three
    // piece sizes.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      std::vector<u8> bytes = Record("RPLY", c.length, c.sent);
      BytesSource source(bytes, piece);
      PipeReply reply = ReadPipeReply(&source, c.cap);
      ASSERT_EQ(reply.length, c.expect);
      if (c.expect) {
        EXPECT_EQ(0, std::memcmp(reply.bytes.get(), bytes.data(), static_cast<size_t>(c.expect)));
      }
    }
  }
}

TEST(PipeReplyTest, QerrReplacesWhateverReplyTheClientHeld) {
  records::QornLibClient client;
  const u8 old[12] = {'O', 'L', 'D', 'R', 12, 0, 0, 0, 1, 2, 3, 4};
  client.SetReply(old, sizeof old);
  EXPECT_FALSE(IsQerrReply(&client));
  SetQerrReply(&client);
  ASSERT_EQ(client.GetRxLength(), 8);
  // Compared by count, since the length word holds zero bytes that would end a string comparison.
  EXPECT_EQ(0, std::memcmp(client.GetRxBuffer(), "QERR\x08\0\0\0", 8));
  EXPECT_TRUE(IsQerrReply(&client));
  EXPECT_TRUE(client.GetBufferFlags() & records::QornLibClient::kBufferHeap);
}

}  // namespace
}  // namespace lw::transport
