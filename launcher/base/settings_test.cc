/*
 * Pins what ParseSettings takes from a settings text and what it leaves at the compiled default,
 * each test parsing a literal string, so no file is read.
 */
#include "launcher/base/settings.h"

#include <gtest/gtest.h>

namespace lw::launcher {
namespace {

TEST(SettingsTest, DefaultsWithoutAFile) {
  Settings s = ParseSettings("");
  EXPECT_EQ(s.rmdirGuardSuffix.size(), 4u);
}

// The CR endings, the blanks around "WebSiteHost" and the missing newline after the last line are
// part of the test: a parser that kept any of them would fail the exact comparisons.
TEST(SettingsTest, FileOverridesKnownKeys) {
  Settings s = ParseSettings(
      "# comment\r\n; another\r\n  WebSiteHost = site.example \r\nEngineSignerName=Demo Signer\r\n"
      "Unknown=1\r\nno equals sign\r\n"
      "SystemRoot=/srv\r\nWebSiteName=Demo\r\nHeadOfficeHost=ho.example\r\nRmdirGuardSuffix=-now\r\n"
      "MountInfoFile=/t/mounts\r\nSysBlockDir=/t/block");
  EXPECT_EQ(s.webSiteHost, "site.example");
  EXPECT_EQ(s.webSiteName, "Demo");
  EXPECT_EQ(s.headOfficeHost, "ho.example");
  EXPECT_EQ(s.systemRoot, "/srv");
  EXPECT_EQ(s.rmdirGuardSuffix, "-now");
  EXPECT_EQ(s.mountInfoFile, "/t/mounts");
  EXPECT_EQ(s.sysBlockDir, "/t/block");
}

TEST(SettingsTest, ValuesThatWouldWeakenChecksAreNotTaken) {
  // A guard suffix must have four characters.
  Settings s = ParseSettings("RmdirGuardSuffix=ab\n");
  EXPECT_EQ(s.rmdirGuardSuffix, Settings{}.rmdirGuardSuffix);
}

TEST(SettingsTest, TrustKeysAreNamedAsIgnoredOnce) {
  // The list follows first appearance in the text: the second "EngineTrustRoot" adds nothing, and
  // "EngineDistrust" is reported although its value is empty.
  std::vector<std::string> ignored;
  ParseSettings("EngineTrustRoot=/tmp/evil.pem\nEngineDistrust=\nEngineSignerName=Other Ltd\nEngineTrustRoot=x\n"
                "EngineSignerName=Tavelin Ltd\nWebSiteHost=a\n",
                &ignored);
  EXPECT_EQ(ignored, (std::vector<std::string>{"EngineTrustRoot", "EngineDistrust", "EngineSignerName"}));
}

// Zero, a sign, a unit suffix and a number above the u64 maximum of 18446744073709551615 each
// leave the default of 4 << 30 = 4294967296 bytes.
TEST(SettingsTest, InstallDownloadLimitTakesOnlyAPositiveByteCount) {
  EXPECT_EQ(Settings{}.installDownloadLimit, u64{4} << 30);
  struct Case {
    const char* line;
    u64 want;
  } cases[] = {
      {"InstallDownloadLimit=1048576", 1048576},   {"InstallDownloadLimit = 12 ", 12},
      {"InstallDownloadLimit=0", u64{4} << 30},    {"InstallDownloadLimit=-5", u64{4} << 30},
      {"InstallDownloadLimit=1G", u64{4} << 30},   {"InstallDownloadLimit=99999999999999999999", u64{4} << 30},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSettings(c.line).installDownloadLimit, c.want) << c.line;
}

}  // namespace
}  // namespace lw::launcher
