/*
 * Checks the loading of the query-exchange library against a stub copied into a fresh temporary
 * folder. The fixture points the process-wide folder override there and resets it afterwards; the
 * test then walks through a missing file, one with mode 0666 and one with mode 0600.
 */
#include "transport/query_exchange_library.h"
#include "transport/testing/transport_test_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace lw::transport {
namespace {

class QueryExchangeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "lw_qelib_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    lw::transport::testing::SetQueryExchangeLibraryFolder(folder_);
  }
  void TearDown() override {
    lw::transport::testing::SetQueryExchangeLibraryFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void PlaceLibrary(mode_t mode) {
    const std::string path = folder_ + "/" + kQueryExchangeLibraryName;
    std::filesystem::copy_file(QUERY_EXCHANGE_STUB_PATH, path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string folder_;
};

// Missing, then changeable by others: the failure is stored and the next call tries again; once loaded,
// the same handle is kept.
TEST_F(QueryExchangeLibrary, FailedLoadsAreTriedAgainAndTheHandleIsKept) {
  // Holds only while nothing in this process has loaded the library before: a stored handle
  // outlives the fixture.
  EXPECT_EQ(LoadQueryExchangeLibrary(), kQueryExchangeLibraryFailed);
  PlaceLibrary(0666);
  EXPECT_EQ(LoadQueryExchangeLibrary(), kQueryExchangeLibraryFailed) << "a file others can change is not loaded";
  PlaceLibrary(0600);
  const uintptr_t handle = LoadQueryExchangeLibrary();
  EXPECT_NE(handle, kQueryExchangeLibraryFailed);
  EXPECT_NE(handle, 0u);
  // With the file gone a new load would fail, so an equal handle must be the stored one.
  std::filesystem::remove(folder_ + "/" + kQueryExchangeLibraryName);
  EXPECT_EQ(LoadQueryExchangeLibrary(), handle) << "a stored handle is not loaded again";
}

}  // namespace
}  // namespace lw::transport
