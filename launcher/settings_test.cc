/*
 * Checks how ParseSettings lays the text of a settings file over the compiled defaults, and which
 * values leave a default in place. The tests parse text held in memory, so they neither read a
 * settings file nor touch the process-wide settings.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

namespace lw::launcher {
namespace {

TEST(SettingsTest, DefaultsWithoutAFile) {
  Settings s = ParseSettings("", "/opt/lw");
  EXPECT_EQ(s.engineSignerName, "Tavelin Ltd");
  EXPECT_EQ(s.rmdirGuardSuffix.size(), 4u);
  // The default file name is relative, so it is joined to the base folder even when the text is
  // empty.
  EXPECT_EQ(s.engineTrustRoot, "/opt/lw/lumowin_trust.pem");
  EXPECT_TRUE(s.engineDistrust.empty());
}

TEST(SettingsTest, FileOverridesKnownKeys) {
  Settings s = ParseSettings(
      "# comment\r\n; another\r\n  WebSiteHost = site.example \r\nEngineSignerName=Demo Signer\r\n"
      "EngineTrustRoot=trust/root.pem\r\nEngineDistrust=aa, BB  cc\r\nUnknown=1\r\nno equals sign\r\n"
      "SystemRoot=/srv\r\nWebSiteName=Demo\r\nHeadOfficeHost=ho.example\r\nRmdirGuardSuffix=-now\r\n"
      "MountInfoFile=/t/mounts\r\nSysBlockDir=/t/block",
      "/lane");
  EXPECT_EQ(s.webSiteHost, "site.example");
  EXPECT_EQ(s.webSiteName, "Demo");
  EXPECT_EQ(s.headOfficeHost, "ho.example");
  EXPECT_EQ(s.engineSignerName, "Demo Signer");
  EXPECT_EQ(s.engineTrustRoot, "/lane/trust/root.pem");
  // A comma followed by a blank, or two blanks, makes no empty entry, and the case stays as
  // written.
  EXPECT_EQ(s.engineDistrust, (std::vector<std::string>{"aa", "BB", "cc"}));
  EXPECT_EQ(s.systemRoot, "/srv");
  EXPECT_EQ(s.rmdirGuardSuffix, "-now");
  EXPECT_EQ(s.mountInfoFile, "/t/mounts");
  // The last line has no line end and still counts.
  EXPECT_EQ(s.sysBlockDir, "/t/block");
}

TEST(SettingsTest, ValuesThatWouldWeakenChecksAreNotTaken) {
  // An empty trust root would name no file: the default stays. A guard suffix must have four characters.
  Settings s = ParseSettings("EngineTrustRoot=\nRmdirGuardSuffix=ab\nEngineTrustRoot=/abs/root.pem\n", "/x");
  // The empty value does not block the later line for the same key, and an absolute path is not
  // joined to "/x".
  EXPECT_EQ(s.engineTrustRoot, "/abs/root.pem");
  EXPECT_EQ(s.rmdirGuardSuffix, Settings{}.rmdirGuardSuffix);
  // An empty signer name is kept: it never matches any signer.
  EXPECT_EQ(ParseSettings("EngineSignerName=\n", "/x").engineSignerName, "");
}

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
  // Zero, a sign, a unit or a number above the u64 maximum keeps the default of 4294967296 bytes;
  // nothing is clamped or cut at the first bad character.
  for (const Case& c : cases) EXPECT_EQ(ParseSettings(c.line, "/x").installDownloadLimit, c.want) << c.line;
}

}  // namespace
}  // namespace lw::launcher
