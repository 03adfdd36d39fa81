// The key search of an environment: the folder comes from the environment's newest entry on a real
// billboard of this process.
#include <gtest/gtest.h>

#include <algorithm>

#include "data/journal/journal_test_support.h"
#include "data/sitekeys/find_site_key.h"
#include "data/sitekeys/qorn_lib_key.h"
#include "exchange/billboard/billboard_test_util.h"
#include "exchange/environment/env_pool.h"
#include "exchange/environment/query_exchange_environment.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

::testing::Environment* const kFindSiteKeyEnvironmentCleanup =
    ::testing::AddGlobalTestEnvironment(new exchange::testing_util::SegmentCleanup({}));

class FindSiteKeyEnvironmentTest : public exchange::testing::BillboardTest {
 protected:
  void TearDown() override {
    billboard_.reset();
    lw::exchange::testing::CloseEnvPool();
    BillboardTest::TearDown();
  }

  // Registers an environment whose entry names `folder` as its data folder (field 131).
  i32 Register(const char* name, const std::string& folder) {
    records::QornLibClient r;
    r.StartRecord("ENVR");
    r.AddCString(110, name);
    r.AddCString(130, name);
    if (!folder.empty()) r.AddCString(131, folder.c_str());
    return billboard_->RegisterEnvironment(&r);
  }

  std::unique_ptr<exchange::QueryExchangeBillboard> billboard_ = nullptr;
};

TEST_F(FindSiteKeyEnvironmentTest, TheEnvironmentsDataFolderIsSearched) {
  billboard_ = Published();
  journal_test::TempFolder dir;
  QornLibKey site;
  site.Mode = 1;
  ASSERT_EQ(site.Create(dir.path().c_str(), nullptr), 1);

  const i32 with_folder = Register("shop", dir.path());
  exchange::QueryExchangeEnvironment env(billboard_.get(), with_folder);
  auto key = FindSiteKey(&env);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(std::equal(key->SiteId, key->SiteId + 4, site.SiteId));

  // No folder in the entry, an unknown environment, environment 0, no billboard: nothing.
  const i32 without_folder = Register("depot", "");
  exchange::QueryExchangeEnvironment bare(billboard_.get(), without_folder);
  EXPECT_EQ(FindSiteKey(&bare), nullptr);
  exchange::QueryExchangeEnvironment unknown(billboard_.get(), 999);
  EXPECT_EQ(FindSiteKey(&unknown), nullptr);
  exchange::QueryExchangeEnvironment zero(billboard_.get(), 0);
  EXPECT_EQ(FindSiteKey(&zero), nullptr);
  exchange::QueryExchangeEnvironment orphan(nullptr, with_folder);
  EXPECT_EQ(FindSiteKey(&orphan), nullptr);
  EXPECT_EQ(FindSiteKey(nullptr), nullptr);
}

}  // namespace
}  // namespace lw::data
