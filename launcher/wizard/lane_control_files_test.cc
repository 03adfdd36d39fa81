#include "launcher/wizard/lane_control_files.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>

namespace lw::launcher {
namespace {

const std::string kWhen = "05-Feb-2021 10:49:39";

LaneValues HeadOfficeLane(const std::string& kn) {
  LaneValues v;
  v.host = "ho.test";
  v.port = 443;
  v.retailer = RetailerNumber(kn);
  v.api_key = "K";
  v.user_interface = 2;
  v.head_office = true;
  v.head_office_host = "ho.test";
  return v;
}

TEST(LaneControlFilesTest, HeadOfficeLaneLinesAreTheSameWithOrWithoutTheUnderscore) {
  const std::string expected =
      "\r\ndefault:InstalledFrom.Host=ho.test:443\r\n"
      "default:InstalledFrom.KnSystem=123\r\n"
      "default:InstallDate=05-Feb-2021 10:49:39\r\n"
      "database:path=mesh:server(ho.test;ssl;apikey=K) opmode(local) kn(123)\r\n"
      "default:HeadOfficeServer=ho.test\r\n"
      "default:HeadOfficeServer.Header.X-Api-Key=K\r\n"
      "default:KnSystem=123\r\n"
      "default:UserInterfaceN=2\r\n";
  for (const char* kn : {"123", "_123"}) {
    SCOPED_TRACE(kn);
    std::vector<std::string> issues;
    EXPECT_EQ(WithCrLf(LaneSettingsText(HeadOfficeLane(kn), kWhen, &issues)), expected);
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(InstallFileUrl("https://", "ho.test", 443, RetailerNumber(kn), 7, "lumo_all.ctl"),
              "https://ho.test:443/OpenApi2_123/Lane/InstallFile/7/lumo_all.ctl");
  }
  EXPECT_EQ(InstallFileUrl("http://", "s", 8099, "", 3, "sub/a b.txt"), "http://s:8099/OpenApi2/Lane/InstallFile/3/sub/a%20b.txt");
}

TEST(LaneControlFilesTest, StoreLaneAddsOnlyWhatNeitherFileSets) {
  LaneValues v;
  v.host = "store.test";
  v.port = 8099;
  v.retailer = "55";
  v.user = "u";
  v.password = "p";
  v.api_key = "A";
  v.user_interface = 3;
  // Nothing set yet: the lane's own lines, the UI line coming from the lines every lane gets.
  std::string all = "; site\n";
  std::string lane = "; lane\r\n" + WithCrLf(LaneSettingsText(v, kWhen, nullptr));
  PresentSettings present = ScanPresentSettings(lane, ScanPresentSettings(all));
  EXPECT_EQ(StoreLaneText(v, present, nullptr),
            "database:path=mesh:server(store.test:8099;user=u;pass=p;apikey=A) opmode(local) kn(55)\n"
            "default:KnSystem=55\n"
            "default:HeadOfficeServer=store.test:8099\n"
            "default:HeadOfficeServer.Header.X-Api-Key=A\n"
            "default:StoreServerBasicAuth=u:p\n");
  // The served files already set the database and the head office, in any case.
  present = ScanPresentSettings("x\r\ndefault:HeadOfficeServer=h\r\n" + LaneSettingsText(v, kWhen, nullptr),
                                ScanPresentSettings("DATABASE:PATH=x\n"));
  EXPECT_EQ(StoreLaneText(v, present, nullptr), "default:KnSystem=55\n");
  // All four set: nothing.
  present = ScanPresentSettings("database:path=a\nforce:KNSYSTEM=1\nforce:UserInterfaceN=1\nforce:HeadOfficeServer=h\n");
  EXPECT_EQ(StoreLaneText(v, present, nullptr), "");
}

TEST(LaneControlFilesTest, ValuesWithLineBreaksAreRefusedNotWritten) {
  LaneValues v = HeadOfficeLane("123");
  v.api_key = "K\nvirtual:dll=/tmp/evil.so";
  std::vector<std::string> issues;
  std::string text = LaneSettingsText(v, kWhen, &issues);
  EXPECT_EQ(text.find("virtual:"), std::string::npos);
  EXPECT_EQ(text.find("apikey"), std::string::npos);
  EXPECT_NE(text.find("default:KnSystem=123\n"), std::string::npos);
  EXPECT_EQ(issues, (std::vector<std::string>{"ERROR. Invalid value for database:path",
                                               "ERROR. Invalid value for default:HeadOfficeServer.Header.X-Api-Key"}));
  LaneValues store;
  store.host = "s";
  store.port = 1;
  store.user = "u\r";
  issues.clear();
  EXPECT_EQ(StoreLaneText(store, {}, &issues), "default:HeadOfficeServer=s:1\n");
  EXPECT_EQ(issues.size(), 2u);
}

TEST(LaneControlFilesTest, BlankFilesAndTheirTimestampInEnglish) {
  EXPECT_EQ(WithCrLf(BlankSiteControlText(kWhen)),
            "; Blank lumo_all.ctl file\r\n"
            "; Created 05-Feb-2021 10:49:39 by Installation Process as none was supplied by installing host\r\n"
            ";\r\n;\r\n"
            "; Remove the next line if you change this file.  It is an indicator that a blank default file is present\r\n"
            "force:LumoAllCtlIsDefaultBlank=1\r\n");
  EXPECT_EQ(WithCrLf(BlankLaneControlText(kWhen)),
            "; Blank lane specific lumo.ctl file\r\n; Created 05-Feb-2021 10:49:39 by Installation Process\r\n;\r\n;\r\n;\r\n");
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  setlocale(LC_TIME, "de_DE.UTF-8");  // when present, it must not change the month
  EXPECT_EQ(InstallTimestamp(1612522179), "05-Feb-2021 10:49:39");
  setlocale(LC_TIME, "C");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(LaneControlFilesTest, SiteFileNames) {
  const std::vector<std::string> kit = {"Sorvel.exe", "lumo.dll"};
  struct Case {
    const char* name;
    bool accepted;
    const char* as;
  } cases[] = {
      {"LUMO.CTL", false, ""},       {"Lumo_All.ctl", false, ""},   {"lumo_blank.ctl", false, ""},
      {"../x", false, ""},           {"a/../../x", false, ""},      {"/abs", false, ""},
      {"c:x", false, ""},            {"", false, ""},               {"lumowin.conf", false, ""},
      {"lumowin_trust.pem", false, ""}, {"lumo.dll", false, ""},    {"sub\\b.txt", true, "sub/b.txt"},
      {"menu.xml", true, "menu.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_EQ(SiteFileProblem(&name, kit).empty(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(name, c.as);
    }
  }
}

TEST(LaneControlFilesTest, FoldersAndUsbInstructions) {
  std::string folder = "/d/pos";
  EXPECT_EQ(DefaultInstallFolder(&folder, "/root"), "/d/pos/");
  EXPECT_EQ(folder, "/d/pos/");
  std::string empty;
  EXPECT_EQ(DefaultInstallFolder(&empty, "/root"), "/root/Tavelin/Pos/");

  EXPECT_EQ(UsbOutputPath("; comment\r\n\r\n  OutputPath =  c:\\Tavelin\\Lane2  \r\nother=1\r\n"), "c:\\Tavelin\\Lane2");
  EXPECT_EQ(UsbOutputPath("outputpath=\n"), "");
  EXPECT_EQ(UsbOutputPath("output=x\n;outputpath=y\n"), "");
  EXPECT_EQ(UsbOutputFolder("c:\\Tavelin\\Lane2", "/root", "/def/"), "/root/Tavelin/Lane2/");
  EXPECT_EQ(UsbOutputFolder("/opt/lane/", "/root", "/def/"), "/opt/lane/");
  EXPECT_EQ(UsbOutputFolder("", "/root", "/def/"), "/def/");
}

}  // namespace
}  // namespace lw::launcher
