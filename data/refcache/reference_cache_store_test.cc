/*
 * Checks the file names, the sorting of answers and the writing of cache files. Answers are built
 * with the record client, so the classifier sees real records, with sizes chosen on both sides of
 * the 34-byte minimum. The store tests work in a temporary folder of their own and compare its
 * whole listing, which shows both what was removed and what was left behind. The last one forks
 * two writers to exercise the rename under contention.
 */
#include "data/refcache/reference_cache_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/refcache/reference_cache_file.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

// Copies the record out, so the bytes outlive the client that built them.
Bytes CacheTxBytes(const records::QornLibClient& c) { return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()); }

// A "DATR" answer with rows of the given size in field 13.
Bytes Answer(i32 rowBytes, u8 fill = 0x14) {
  records::QornLibClient c;
  c.StartRecord("DATR");
  c.AddLong(6, 0);
  const Bytes rows(static_cast<size_t>(rowBytes), fill);
  c.AddString(13, rows.data(), rowBytes);
  return CacheTxBytes(c);
}

// An answer of exactly the given size.
Bytes AnswerOfSize(size_t total) {
  // Adds one row byte at a time until the record has the wanted size, so the tests need not know
  // how many bytes the framing takes.
  for (i32 rows = 0; rows < 200; ++rows) {
    Bytes b = Answer(rows);
    if (b.size() == total) return b;
  }
  ADD_FAILURE() << "no answer of " << total << " bytes";
  return {};
}

TEST(ReferenceCacheFile, NamesAndVersionPattern) {
  const i32 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ("tmp_1_2_3_4_5_0_7_8.datf", ReferenceCacheFileName(id));
  EXPECT_EQ("tmp_1_2_3_4_5_0_7_*.datf", ReferenceCacheVersionPattern(id));
  // The smallest i32 is written as a subtraction because 2147483648 itself does not fit in 32
  // bits. It also gives the longest word a name can hold.
  const i32 negative[8] = {-1, 2, -2147483647 - 1, 4, 5, 6, -7, 2147483647};
  EXPECT_EQ("tmp_-1_2_-2147483648_4_5_0_-7_2147483647.datf", ReferenceCacheFileName(negative));
  EXPECT_EQ("dir/x", ReferenceCachePath("dir", "x"));
  EXPECT_EQ("dir/x", ReferenceCachePath("dir/", "x"));
  EXPECT_EQ("x", ReferenceCachePath("", "x"));
}

TEST(ReferenceCacheFile, OnlyUsableAnswersAreStored) {
  records::QornLibClient error;
  error.StartRecord("QOER");
  error.AddText(3, std::string(24, 'e').c_str());  // a 40-byte error record
  const Bytes qoer = CacheTxBytes(error);
  // The record has to reach the minimum size, so that its tag and not its length decides the
  // result.
  ASSERT_GE(qoer.size(), 34u);
  const Bytes qerr = {'Q', 'E', 'R', 'R'};
  records::QornLibClient noRows;
  noRows.StartRecord("DATR");
  noRows.AddText(3, std::string(40, 'x').c_str());
  Bytes broken = Answer(40);
  // Byte 4 is the low byte of the length word, so the record now claims at least 255 bytes, more
  // than it has.
  broken[4] = 0xFF;  // length word beyond the bytes

  struct Case { const char* what; Bytes bytes; ReferenceAnswer want; };
  const Case cases[] = {
      {"rows", Answer(30), ReferenceAnswer::kUsable},
      {"33 bytes", AnswerOfSize(33), ReferenceAnswer::kUnusable},
      {"34 bytes", AnswerOfSize(34), ReferenceAnswer::kUsable},
      {"error record of 40 bytes", qoer, ReferenceAnswer::kTransportError},
      {"transport QERR", qerr, ReferenceAnswer::kTransportError},
      {"no field 13", CacheTxBytes(noRows), ReferenceAnswer::kUnusable},
      {"not well formed", broken, ReferenceAnswer::kUnusable},
      {"empty", {}, ReferenceAnswer::kUnusable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // An empty vector may give a null pointer here; the classifier answers kUnusable for that as
    // well as for length 0.
    EXPECT_EQ(k.want, ClassifyReferenceAnswer(k.bytes.data(), static_cast<i32>(k.bytes.size())));
  }
}

// Gives each test a fresh folder, so Names() can be compared with a complete list.
class ReferenceCacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lw_refcache_XXXXXX").string();
    // mkdtemp fills in the X's within templ itself, so folder_ is taken from it only afterwards.
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // A missing file reads as empty, so a match with a non-empty answer also proves that the file
  // exists.
  Bytes Read(const std::string& name) {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void Touch(const std::string& name) { std::ofstream(folder_ + "/" + name) << "old"; }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string folder_;
};

// The three old files differ from the new name in one respect each: word 7 (8 against 9), word 6,
// or a suffix after ".datf". Only the first matches "tmp_1_2_3_4_5_0_7_*.datf" and is swept.
TEST_F(ReferenceCacheStore, NewVersionReplacesOlderOnesOfTheSameTableOnly) {
  const i32 id[8] = {1, 2, 3, 4, 5, 0, 7, 9};
  Touch("tmp_1_2_3_4_5_0_7_8.datf");   // an older version of the table
  Touch("tmp_1_2_3_4_5_0_6_8.datf");   // another table
  Touch("tmp_1_2_3_4_5_0_7_8.datf.partAbC123");  // a write that never reached its rename
  const Bytes answer = Answer(100);
  ASSERT_TRUE(WriteReferenceCacheFile(folder_, id, answer.data(), static_cast<i32>(answer.size())));
  EXPECT_EQ(answer, Read("tmp_1_2_3_4_5_0_7_9.datf"));
  EXPECT_EQ((std::vector<std::string>{"tmp_1_2_3_4_5_0_6_8.datf", "tmp_1_2_3_4_5_0_7_8.datf.partAbC123",
                                      "tmp_1_2_3_4_5_0_7_9.datf"}),
            Names());
  // A failed write leaves what was there.
  EXPECT_FALSE(WriteReferenceCacheFile(folder_ + "/missing", id, answer.data(), static_cast<i32>(answer.size())));
  EXPECT_EQ(answer, Read("tmp_1_2_3_4_5_0_7_9.datf"));
}

TEST_F(ReferenceCacheStore, TwoProcessesWritingOneTableLeaveAnIntactFile) {
  const i32 id[8] = {1, 2, 3, 4, 5, 0, 7, 8};
  // Same size but different fill bytes, so a file mixed from both writers would equal neither.
  const Bytes a = Answer(64 * 1024, 0x13);
  const Bytes b = Answer(64 * 1024, 0x14);
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      const Bytes& mine = k == 0 ? a : b;
      bool ok = true;
      for (int i = 0; i < 40; ++i) {
        // The call stands before "&& ok", so a failed round is remembered without skipping the
        // writes that follow.
        ok = WriteReferenceCacheFile(folder_, id, mine.data(), static_cast<i32>(mine.size())) && ok;
      }
      // _exit ends the child here: returning from the test would run TearDown and delete the
      // folder its sibling and parent still use.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Bytes got = Read("tmp_1_2_3_4_5_0_7_8.datf");
  // Either child may be the last to rename, so both contents are right.
  EXPECT_TRUE(got == a || got == b);
  // A single name shows that each temporary was renamed away and that neither child's sweep
  // removed the current version.
  EXPECT_EQ((std::vector<std::string>{"tmp_1_2_3_4_5_0_7_8.datf"}), Names());
}

}  // namespace
}  // namespace lw::data
