// Environment records in the member ring: numbering and carried fields, the installation id, lookups,
// the list cache, data folders (with hostile values), the environment object's Load, and the pool slot
// a registration fills.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/billboard/member_record.h"
#include "exchange/environment/env_pool.h"
#include "exchange/environment/env_pool_layout.h"
#include "exchange/environment/environment_cache.h"
#include "exchange/environment/environment_folder.h"
#include "exchange/environment/query_exchange_environment.h"
#include "exchange/testing/exchange_test_access.h"

namespace lw::exchange {
namespace {

using testing::BillboardTest;

::testing::Environment* const kEnvironmentRecordsCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Each test runs inside its own `work` folder as the current directory, because the folders
// derived from ODBC connection texts are relative ("./A__/") and are made wherever the process
// stands. The published billboard `b_` supplies the member ring that registrations go to, and a
// test without a mall stops in SetUp.
class EnvironmentTest : public BillboardTest {
 protected:
  void SetUp() override {
    BillboardTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    work_ = dir_ + "/work";
    std::filesystem::create_directory(work_);
    std::filesystem::current_path(work_);
    b_ = Published();
    ASSERT_NE(b_->mall(), nullptr);
  }
  // The billboard goes before the pool is closed. The old current directory is restored before
  // `work_` is removed, so the process never stands in a deleted folder, and the error code
  // overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    b_.reset();
    lw::exchange::testing::CloseEnvPool();
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
    BillboardTest::TearDown();
  }

  // Returns the number that RegisterEnvironment gave the name in field 110. `more` adds its fields
  // behind the name, before the record is handed over.
  i32 Register(const char* name, const std::function<void(records::QornLibClient&)>& more = nullptr) {
    records::QornLibClient r;
    r.StartRecord("ENVR");
    r.AddCString(110, name);
    if (more) more(r);
    return b_->RegisterEnvironment(&r);
  }
  // Appends an entry without going through RegisterEnvironment, so field 101 stays exactly as
  // given. This lets a test build gaps in the numbering or an entry numbered 0.
  void AppendRaw(i32 number, const char* name) {
    records::QornLibClient r;
    r.StartRecord("ENVR");
    r.AddLong(101, static_cast<u32>(number));
    r.AddCString(110, name);
    Ring ring = b_->mall()->MemberRing();
    AppendRecord(ring, r, 0, nullptr);
  }

  std::filesystem::path old_cwd_;
  std::string work_;
  std::unique_ptr<QueryExchangeBillboard> b_;
};

TEST_F(EnvironmentTest, SameNameKeepsItsNumberAndCarriedFields) {
  const u8 id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Register("Shop", [&](records::QornLibClient& r) {
              r.AddCString(136, "main shop");
              r.AddLong(2001, 77);
              r.AddField(120, 'Q', id, 16);
            }),
            1);
  EXPECT_EQ(std::memcmp(b_->mall()->base() + mall::kInstallationId, id, 16), 0);
  const u8 other_id[16] = {9};
  EXPECT_EQ(Register("Depot", [&](records::QornLibClient& r) { r.AddField(120, 'Q', other_id, 16); }), 2);
  // Only the first registered id becomes the installation id.
  EXPECT_EQ(std::memcmp(b_->mall()->base() + mall::kInstallationId, id, 16), 0);
  // A number the caller put in is replaced, not doubled.
  EXPECT_EQ(Register("Shop", [](records::QornLibClient& r) { r.AddLong(101, 99); }), 1);
  // The last "Shop" registration brought only a name and the number 99, so the description and the
  // 77 found here must have been carried over from the first one.
  records::QornLibClient found;
  ASSERT_EQ(b_->FindEnvironment(1, &found), 1);
  EXPECT_EQ(RecordText(found, 136, 100), "main shop");
  EXPECT_EQ(RecordNumber(found, 2001, 0), 77);
  // Asks for a further field 101 behind the first. Had the caller's 99 been left beside the
  // assigned 1, this would find it.
  i32 second = 0;
  EXPECT_EQ(found.GetLong(101, &second, 1), 0);
  // Neither 0 nor 3, one above the highest number given so far, has an entry.
  EXPECT_EQ(b_->FindEnvironment(0, &found), 0);
  EXPECT_EQ(b_->FindEnvironment(3, &found), 0);

  // A request names its environment in field 107; here 2 leads to "Depot".
  records::QornLibClient request;
  request.StartRecord("QREQ");
  request.AddLong(107, 2);
  ASSERT_EQ(b_->FindRequestEnvironment(&request, &found), 1);
  EXPECT_EQ(RecordText(found, 110, 100), "Depot");

  // "Shop" was registered twice and "Depot" under another id, yet the list for this id holds a
  // single entry.
  records::QornLibClient of_id;
  EXPECT_EQ(b_->ListEnvironmentsOfId(id, &of_id), 1);
  EXPECT_EQ(testing_util::Embedded(of_id.GetTxBuffer(), of_id.GetTxLength()).size(), 1u);
}

TEST_F(EnvironmentTest, NewNameGetsOneAboveTheHighest) {
  AppendRaw(1, "a");
  AppendRaw(4, "b");
  // The highest number in the ring is 4, so the new name gets 5; the free 2 and 3 are not used.
  EXPECT_EQ(Register("c"), 5);
  // A same-name record numbered 0 takes the highest seen before it, plus one.
  AppendRaw(0, "zero");
  // The result is 1 and not 6: the match with "zero" comes before any of the numbers 1, 4 and 5
  // has counted as seen, so the highest is still 0.
  EXPECT_EQ(Register("zero"), 1);
}

TEST_F(EnvironmentTest, ListIsServedFromTheCacheUntilTheRingMoves) {
  Register("one");
  Register("two");
  // Three registrations but two names, so the lists below must count "one" once.
  Register("one");
  records::QornLibClient list;
  // The hit counter may already stand above zero, so the checks compare against this starting
  // value. One hit after two listings means that the first was built from the ring and the second
  // came from the cache.
  const u64 hits = testing::ListCacheHits();
  EXPECT_EQ(b_->ListEnvironments(&list), 2);
  EXPECT_EQ(testing_util::Embedded(list.GetTxBuffer(), list.GetTxLength()).size(), 2u);
  records::QornLibClient again;
  EXPECT_EQ(b_->ListEnvironments(&again), 2);
  EXPECT_EQ(testing::ListCacheHits(), hits + 1);
  EXPECT_EQ(again.GetTxLength(), list.GetTxLength());
  b_->PublishRecord();  // any append to the member ring
  EXPECT_EQ(b_->ListEnvironments(&again), 2);
  // An unchanged counter shows that the third listing did not come from the cache, although its
  // count is the same.
  EXPECT_EQ(testing::ListCacheHits(), hits + 1);
}

TEST_F(EnvironmentTest, DataFolders) {
  // A row without `made` expects no folder to be checked on disk. The rows cover paths with either
  // slash, ODBC texts whose DSN, database and server are joined with '_', an explicit folder that
  // wins over the connection, and names with separators, drive colons or control characters, which
  // give an empty result.
  struct Row {
    const char* connection;
    const char* folder;
    const char* expected;
    const char* made;  // folder that must now exist, if any
  } rows[] = {
      {"C:\\Data\\shop.MDB", "", "C:/Data/", nullptr},
      {"/srv/data/shop.mdb", "", "/srv/data/", nullptr},
      {"odbc;DSN=Shop;Database=Sales;Server=Srv1", "", "./Shop_Sales_Srv1/", "Shop_Sales_Srv1"},
      {"ODBC:dsn=A", "", "./A__/", "A__"},
      {"", "D:\\env1", "D:/env1/", nullptr},
      {"x.mdb", "/srv/keep/", "/srv/keep/", nullptr},
      {"", "", "", nullptr},
      {"shop.mdb", "", "", nullptr},
      {"Provider=x", "", "", nullptr},
      {"ODBC;DSN=../x;Database=a;Server=b", "", "", nullptr},
      {"ODBC;DSN=a/b", "", "", nullptr},
      {"ODBC;DSN=a;Server=c:\\evil", "", "", nullptr},
      {"ODBC;DSN=a\tb", "", "", nullptr},
  };
  std::string long_dsn = "ODBC;DSN=" + std::string(88, 'd');
  std::string long_folder(260, 'f');
  i32 n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.connection);
    // `n` is the number of the previous row, so the names run env0, env1 and so on while the
    // numbers run 1, 2. Each row is thus a new environment that inherits nothing from the one
    // before.
    n = Register(("env" + std::to_string(n)).c_str(), [&](records::QornLibClient& rec) {
      rec.AddCString(130, r.connection);
      if (*r.folder) rec.AddCString(131, r.folder);
    });
    // The starting text makes an expected "" meaningful: the call has to clear the string, not
    // merely leave it alone.
    std::string folder = "unchanged";
    b_->GetEnvironmentFolder(n, &folder);
    EXPECT_EQ(folder, r.expected);
    if (r.made) {
      struct stat st;
      ASSERT_EQ(stat(r.made, &st), 0);
      // The mask drops the file type bits; the folder must be open to its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  EXPECT_EQ(EnvironmentFolder(long_dsn, "", false), "");
  EXPECT_EQ(EnvironmentFolder("", long_folder, false), "");
  // The longest DSN accepted here has 87 characters, giving a result of 92 with "./" and "__/".
  // The 88 characters of `long_dsn` are refused.
  EXPECT_EQ(EnvironmentFolder("ODBC;DSN=" + std::string(87, 'd'), "", false), "./" + std::string(87, 'd') + "__/");
  // Nothing was made outside the current folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work_).parent_path() / "x__"));

  // Without field 107 the request names no environment and the string keeps its text. With 1 it
  // gets the folder of the first row above.
  std::string folder = "unchanged";
  records::QornLibClient request;
  request.StartRecord("QREQ");
  b_->GetRequestEnvironmentFolder(&request, &folder);
  EXPECT_EQ(folder, "unchanged");
  request.AddLong(107, 1);
  b_->GetRequestEnvironmentFolder(&request, &folder);
  EXPECT_EQ(folder, "C:/Data/");
}

TEST_F(EnvironmentTest, EnvironmentObjectLoadsTheNewestEntry) {
  // In `expected`, nullopt means that no folder could be derived, while "" means a database path
  // with nothing left before the file name. Unlike the folders in DataFolders, these carry no
  // trailing slash.
  struct Row {
    const char* connection;
    const char* folder;  // field 131, or null
    std::optional<std::string> expected;
  } rows[] = {
      {"c:\\data\\shop.mdb", nullptr, "c:/data"},
      {"/srv/data/shop.MDB", nullptr, "/srv/data"},
      {"ODBC;DSN=x;DBQ=x.mdb", nullptr, std::nullopt},
      {"shop.mdb", nullptr, ""},
      {"/shop.mdb", nullptr, ""},
      {"c:\\data\\shop.mdb", "D:\\keep", "D:/keep"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.connection);
    // The connection text doubles as the name, so the last row registers the first row's name
    // again, and its explicit field 131 must win over the folder taken from the path.
    const i32 n = Register(r.connection, [&](records::QornLibClient& rec) {
      rec.AddCString(130, r.connection);
      if (r.folder) rec.AddCString(131, r.folder);
    });
    // A fresh object for each row, since Load keeps earlier values and would otherwise mix the
    // rows.
    QueryExchangeEnvironment env(b_.get(), n);
    env.Load();
    EXPECT_EQ(env.data_folder(), r.expected);
    EXPECT_EQ(env.connection_text(), std::string(r.connection));
  }
  // Each 32-bit word has one non-zero byte, which is just enough for HasId; a single zero word
  // would make it 0.
  const u8 id[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  const i32 n = Register("full", [&](records::QornLibClient& rec) {
    rec.AddLong(102, 12);
    rec.AddField(120, 'Q', id, 16);
    rec.AddLong(121, 34);
    rec.AddCString(300, "more");
  });
  QueryExchangeEnvironment env(b_.get(), n);
  env.Load();
  EXPECT_EQ(env.field102(), 12);
  EXPECT_EQ(env.field121(), 34);
  EXPECT_EQ(env.text300(), std::string("more"));
  EXPECT_EQ(env.HasId(), 1);
  // A newer entry without those fields keeps the earlier values.
  Register("full", [](records::QornLibClient& rec) { rec.AddLong(121, 56); });
  env.Load();
  EXPECT_EQ(env.field102(), 12);
  EXPECT_EQ(env.field121(), 56);
  EXPECT_EQ(env.HasId(), 1);
  // Load returns at once for number 0, so the members keep their initial values.
  QueryExchangeEnvironment none(b_.get(), 0);
  none.Load();
  EXPECT_EQ(none.HasId(), 0);
  EXPECT_FALSE(none.connection_text());
}

TEST_F(EnvironmentTest, RegistrationFillsThePoolSlot) {
  const i32 n = Register("pooled", [](records::QornLibClient& rec) {
    rec.AddLong(111, 64);
    rec.AddLong(3000, 9);
  });
  u8* slot = FindEnvSlot(n);
  ASSERT_NE(slot, nullptr);
  // The slot's first twelve words are copied out rather than read through a cast pointer, which
  // avoids any alignment demand. Word 0 holds the number, word 9 the value of field 3000 and word
  // 11 that of field 111; the record itself begins at kSlotRecordAt.
  u32 words[12];
  std::memcpy(words, slot, sizeof words);
  EXPECT_EQ(words[0], static_cast<u32>(n));
  EXPECT_EQ(words[7], 0xFFFFFFFFu);
  EXPECT_EQ(words[9], 9u);
  EXPECT_EQ(words[11], 64u);
  EXPECT_EQ(std::memcmp(slot + envpool::kSlotRecordAt, "ENVR", 4), 0);
}

}  // namespace
}  // namespace lw::exchange
