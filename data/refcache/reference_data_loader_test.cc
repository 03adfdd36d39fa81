#include "data/refcache/reference_data_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "data/refcache/reference_cache_file.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

std::string Hex(const u8* b, i32 n) {
  std::string out;
  char two[4];
  for (i32 i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X ", b[i]);
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

Bytes Rows(i32 rowBytes) {
  records::QornLibClient c;
  c.StartRecord("DATR");
  const Bytes rows(static_cast<size_t>(rowBytes), 0x14);
  c.AddString(13, rows.data(), rowBytes);
  return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

TEST(ReferenceRequest, Bytes) {
  const i32 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  records::QornLibClient c;
  BuildReferenceRequest(&c, id);
  ASSERT_EQ(48, c.GetTxLength());
  EXPECT_EQ("44 41 54 52 30 00 00 00 38 01 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 "
            "06 00 00 00 07 00 00 00 08 00 00 00 45 0E 40 9C 00 00",
            Hex(c.GetTxBuffer(), c.GetTxLength()));
}

class ReferenceLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lw_refload_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A sender answering with the given bytes (or failing), counting its calls.
  ReferenceSender Answering(const Bytes& answer, bool sent = true) {
    return [this, answer, sent](records::QornLibClient* request, Bytes* out) {
      ++requests_;
      EXPECT_EQ(1u, request->HasTag("DATR"));
      *out = answer;
      return sent;
    };
  }

  std::string folder_;
  i32 requests_ = 0;
  const i32 id_[8] = {1, 2, 3, 4, 5, 0, 7, 8};
};

TEST_F(ReferenceLoader, StateMachine) {
  u32 state = 0;
  // A failed send and a transport error change nothing: the table is asked for again.
  EXPECT_EQ(0, LoadReferenceData(&state, id_, folder_, Answering({}, false)));
  EXPECT_EQ(0, LoadReferenceData(&state, id_, folder_, Answering({'Q', 'E', 'R', 'R'})));
  EXPECT_EQ(0u, state);
  EXPECT_EQ(2, requests_);

  // A usable answer is stored, then served without a request.
  const Bytes answer = Rows(50);
  EXPECT_EQ(1, LoadReferenceData(&state, id_, folder_, Answering(answer)));
  EXPECT_EQ(kReferencePresent, state);
  EXPECT_TRUE(fs::exists(folder_ + "/" + ReferenceCacheFileName(id_)));
  EXPECT_EQ(1, LoadReferenceData(&state, id_, folder_, Answering(answer)));
  EXPECT_EQ(3, requests_);

  // A fresh state finds the file in place and sends nothing.
  u32 other = 0;
  EXPECT_EQ(1, LoadReferenceData(&other, id_, folder_, Answering(answer)));
  EXPECT_EQ(kReferencePresent, other);
  EXPECT_EQ(3, requests_);

  // An answer without rows marks the table, which is then never asked for again.
  const i32 id2[8] = {1, 2, 3, 4, 5, 0, 9, 8};
  u32 shortState = 0;
  const Bytes tooShort = Rows(4);
  ASSERT_LT(tooShort.size(), 34u);
  EXPECT_EQ(0, LoadReferenceData(&shortState, id2, folder_, Answering(tooShort)));
  EXPECT_EQ(kReferenceUnusable, shortState);
  EXPECT_EQ(0, LoadReferenceData(&shortState, id2, folder_, Answering(answer)));
  EXPECT_EQ(4, requests_);
  EXPECT_FALSE(fs::exists(folder_ + "/" + ReferenceCacheFileName(id2)));
}

}  // namespace
}  // namespace lw::data
