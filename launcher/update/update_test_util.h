// Test helper for the updater: a temporary working folder (made current for the test), small file
// helpers and a fixed local clock.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/base/settings.h"
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/update/update_clock.h"
#include "launcher/update/update_files.h"
#include "platform/testing/fake_clock.h"

namespace lwtest {

class UpdateTree : public ::testing::Test {
 protected:
  // Fixes the clock at a local time.
  void SetNow(const lw::launcher::internal::LocalTime& t) { clock_.SetWall(plat::WallTime{LocalSeconds(t), 0}); }

  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_upd_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    SetNow({2026, 12, 14, 10, 30, 0});
    lw::launcher::testing::SetSettings(&settings_);
    // Update files in these tests are plain text: count every one as signed unless a test says otherwise.
    lw::launcher::testing::SetSourceTrust([](int, const std::string&) { return true; });
  }
  void TearDown() override {
    lw::launcher::testing::SetSettings(nullptr);
    lw::launcher::testing::SetReplaceFault(nullptr);
    lw::launcher::testing::SetCopyFault(nullptr);
    lw::launcher::testing::SetSourceTrust(nullptr);
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Exists(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0;
  }
  // Seconds since 1970 of a local time.
  static i64 LocalSeconds(const lw::launcher::internal::LocalTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return static_cast<i64>(mktime(&tm));
  }
  // Sets a file's modification time to the given local time.
  static void Touch(const std::string& path, const lw::launcher::internal::LocalTime& t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(LocalSeconds({t.year, t.month, t.day, t.hour, t.minute, 0}));
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Names in the folder, sorted, joined by blanks (folders marked with a trailing '/').
  static std::string Listing(const std::string& dir = ".") {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

  lw::launcher::Settings settings_;
  std::string root_;
  std::filesystem::path oldCwd_;
  plat::test_support::FakeClock clock_;
};

}  // namespace lwtest
