/*
 * Checks the control-file texts, download URLs, file-name verdicts and folder paths against exact
 * expected strings. The lane tests build a LaneValues, run it through LaneSettingsText or
 * StoreLaneText and compare both the text and the issues reported. Two tests run tables of cases,
 * with a SCOPED_TRACE naming the case that fails. The timestamp test changes the process's time
 * zone and locale and puts them back at its end.
 */
#include "launcher/wizard/lane_control_files.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <algorithm>
#include <cstdlib>

namespace lw::launcher {
namespace {

const std::string kWhen = "05-Feb-2021 10:49:39";

// The number goes through RetailerNumber, so "123" and "_123" must give equal lanes. Host and
// head-office host are the same, and only the InstalledFrom line shows the port.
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
    // The expected text starts with CR LF, from the empty first line that LaneSettingsText writes.
    EXPECT_EQ(WithCrLf(LaneSettingsText(HeadOfficeLane(kn), kWhen, &issues)), expected);
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(InstallFileUrl("https://", "ho.test", 443, RetailerNumber(kn), 7, "lumo_all.ctl"),
              "https://ho.test:443/OpenApi2_123/Lane/InstallFile/7/lumo_all.ctl");
  }
  // Without a retailer there is no "_" after OpenApi2. The "/" in the name stays while the space
  // becomes %20.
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
  // The lane is not a head-office one, so these lines hold only the InstalledFrom pair, the date
  // and UserInterfaceN=3. That last line is why no UserInterfaceN is expected from StoreLaneText
  // below.
  std::string lane = "; lane\r\n" + WithCrLf(LaneSettingsText(v, kWhen, nullptr));
  // The site file is scanned first and its flags are passed into the scan of the lane file.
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
  // KnSystem is still added: "default:InstalledFrom.KnSystem=" does not begin with
  // "default:knsystem=", so it does not count as the retailer setting. The key and login lines go
  // together with the head-office server.
  EXPECT_EQ(StoreLaneText(v, present, nullptr), "default:KnSystem=55\n");
  // All four set: nothing.
  present = ScanPresentSettings("database:path=a\nforce:KNSYSTEM=1\nforce:UserInterfaceN=1\nforce:HeadOfficeServer=h\n");
  // The last three are set with force: here, which counts as much as default:.
  EXPECT_EQ(StoreLaneText(v, present, nullptr), "");
}

TEST(LaneControlFilesTest, ValuesWithLineBreaksAreRefusedNotWritten) {
  LaneValues v = HeadOfficeLane("123");
  // Written as it stands, the part after the break would become a setting line of its own.
  v.api_key = "K\nvirtual:dll=/tmp/evil.so";
  std::vector<std::string> issues;
  std::string text = LaneSettingsText(v, kWhen, &issues);
  EXPECT_EQ(text.find("virtual:"), std::string::npos);
  EXPECT_EQ(text.find("apikey"), std::string::npos);
  // The bad key costs only the two lines that hold it; the lines after them are still written.
  EXPECT_NE(text.find("default:KnSystem=123\n"), std::string::npos);
  // LF is in both refused sets, so the database path and the header line are both reported, in the
  // order they are built.
  EXPECT_EQ(issues, (std::vector<std::string>{"ERROR. Invalid value for database:path",
                                               "ERROR. Invalid value for default:HeadOfficeServer.Header.X-Api-Key"}));
  LaneValues store;
  store.host = "s";
  store.port = 1;
  store.user = "u\r";
  issues.clear();
  // The CR in the user drops the database path and the StoreServerBasicAuth line, which are the
  // two issues counted below. Key, retailer and interface are unset and add nothing.
  EXPECT_EQ(StoreLaneText(store, {}, &issues), "default:HeadOfficeServer=s:1\n");
  EXPECT_EQ(issues.size(), 2u);
}

// Each case puts one bad value into an otherwise valid lane. The last is the counterexample: ":"
// and "=" open no clause, so "p:q=r" is kept.
TEST(LaneControlFilesTest, ValuesThatWouldAddClausesToTheDatabasePathAreRefused) {
  struct Case {
    const char* field;
    std::string value;
    bool store_path_kept;  // the store lane's database path line
  } cases[] = {
      {"api_key", "K) opmode(remote", false}, {"api_key", "K;ssl", false},     {"password", "p;apikey=X", false},
      {"user", "u(x", false},                 {"retailer", "55) kn(9", false}, {"host", "h;user=a", false},
      {"password", std::string("p\0x", 3), false},                            {"password", "p:q=r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    LaneValues v;
    v.host = "store.test";
    v.port = 8099;
    v.user = "u";
    v.password = "p";
    v.api_key = "A";
    v.retailer = "55";
    // Points into `v`, so the assignment below changes just that field. A name not matched here
    // means the host.
    std::string* field = std::string(c.field) == "api_key"    ? &v.api_key
                         : std::string(c.field) == "password" ? &v.password
                         : std::string(c.field) == "user"     ? &v.user
                         : std::string(c.field) == "retailer" ? &v.retailer
                                                              : &v.host;
    *field = c.value;
    std::vector<std::string> issues;
    std::string text = StoreLaneText(v, {}, &issues);
    EXPECT_EQ(text.find("database:path=") != std::string::npos, c.store_path_kept) << text;
    // Counts the one message instead of the size of `issues`, because other lines may report too:
    // the password with a NUL also loses its StoreServerBasicAuth line, while "p;apikey=X" keeps
    // it.
    EXPECT_EQ(std::count(issues.begin(), issues.end(), "ERROR. Invalid value for database:path"),
              c.store_path_kept ? 0 : 1);
    // The head-office lane writes the same clauses from the key and the number.
    LaneValues ho = HeadOfficeLane("55");
    // Only the key and the number are carried over. In the host, user and password cases this lane
    // stays valid, so its database path must be there.
    ho.api_key = v.api_key;
    ho.retailer = v.retailer;
    issues.clear();
    text = LaneSettingsText(ho, kWhen, &issues);
    // The length 4 keeps the NUL in the searched set.
    const bool ho_clean = ho.api_key.find_first_of(std::string("();\0", 4)) == std::string::npos &&
                          ho.retailer.find_first_of("();") == std::string::npos;
    EXPECT_EQ(text.find("database:path=") != std::string::npos, ho_clean) << text;
  }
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
  // Copied because the setenv below may overwrite the text getenv points to.
  std::string saved = old_tz ? old_tz : "";
  // "UTC0" makes local time equal UTC, so the fixed time value below gives the same text on every
  // machine. tzset makes the change take effect.
  setenv("TZ", "UTC0", 1);
  tzset();
  // Where this locale is not installed, setlocale fails and changes nothing, and the check below
  // still holds.
  setlocale(LC_TIME, "de_DE.UTF-8");  // when present, it must not change the month
  EXPECT_EQ(InstallTimestamp(1612522179), "05-Feb-2021 10:49:39");
  setlocale(LC_TIME, "C");
  // A variable that was unset before is removed again, not left empty, and tzset follows so that
  // later tests see the old zone.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// In the table, `as` is the name expected back, which is empty unless the file is to be fetched.
TEST(LaneControlFilesTest, SiteFileNamesAreJudgedInOneSpelling) {
  // The kit holds "data/f0" but not "data/f1", so the table can show one refused and the other
  // fetched from the same folder.
  const std::vector<std::string> kit = {"Sorvel.exe", "lumo.dll", "data/f0"};
  constexpr SiteFileAction D = SiteFileAction::kDownload, S = SiteFileAction::kSkip, R = SiteFileAction::kRefuse;
  struct Case {
    const char* name;
    SiteFileAction action;
    const char* as;
  } cases[] = {
      // Skipped quietly: no file below the folder, or a control file the install writes itself.
      {"", S, ""}, {".", S, ""}, {".//", S, ""}, {"../x", S, ""}, {"a/../../x", S, ""}, {"a/../b", S, ""},
      {"/abs", S, ""}, {"\\abs", S, ""}, {"c:x", S, ""}, {".//c:x", S, ""}, {"sub/", S, ""},
      {"LUMO.CTL", S, ""}, {"Lumo_All.ctl", S, ""}, {"lumo_blank.ctl", S, ""}, {"./lumo.ctl", S, ""},
      {".\\lumo_all.ctl", S, ""},
      // Refused: the launcher's settings and trust root, however spelt.
      {"lumowin.conf", R, ""}, {"./lumowin.conf", R, ""}, {"LUMOWIN.CONF", R, ""}, {"./lumowin_trust.pem", R, ""},
      {".//lumowin_trust.pem/", R, ""}, {"sub/./lumowin_trust.pem", R, ""}, {".\\Lumowin_Trust.PEM", R, ""},
      // Refused: input of the next start's update step.
      {"upgradepost.ctl", R, ""}, {"./UpgradePre.ctl", R, ""}, {"upgradepre.ctl_new", R, ""}, {"lumo.dll_new", R, ""},
      {"autoupdate/sorvelauto.ctl", R, ""}, {"./AutoUpdate//x", R, ""},
      // Refused: code the launcher loads, whatever the kit brought, however spelt.
      {"lumowin_http.so", R, ""}, {"./LUMOWIN_GUI.SO", R, ""}, {"sub//lumowin_http.so", R, ""},
      {"lite.dll", R, ""}, {".\\Lite.DLL", R, ""},
      {"Skarrow.dll", R, ""}, {"./SKARROW.DLL", R, ""}, {"jovdqe.dll", R, ""}, {"sub\\JovDqe.dll", R, ""},
      // Refused: what the kit brought, however spelt.
      {"lumo.dll", R, ""}, {"./lumo.dll", R, ""}, {".//Sorvel.exe", R, ""}, {"SORVEL.EXE", R, ""},
      {"data//f0", R, ""},
      // Refused: a name that would carry a line break into the trace.
      {"a\r\nStartPos: x", R, ""}, {"b\tc", R, ""},
      // Fetched, in the one spelling.
      {"sub\\b.txt", D, "sub/b.txt"}, {"./menu.xml", D, "menu.xml"}, {"a//b/./c", D, "a/b/c"},
      {"data/f1", D, "data/f1"}, {"my_new.txt", D, "my_new.txt"}, {"lumowin_http.so.txt", D, "lumowin_http.so.txt"},
      {"extra.dll", D, "extra.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteFileVerdict v = CheckSiteFile(c.name, kit);
    // On a mismatch the reason is printed, which tells which check caught the name.
    EXPECT_EQ(v.action, c.action) << v.why;
    EXPECT_EQ(v.name, c.as);
  }
}

TEST(LaneControlFilesTest, FoldersAndUsbInstructions) {
  std::string folder = "/d/pos";
  EXPECT_EQ(DefaultInstallFolder(&folder, "/root"), "/d/pos/");
  // The final "/" must reach the caller's string as well as the return value.
  EXPECT_EQ(folder, "/d/pos/");
  std::string empty;
  // An empty folder gives the default below the system root.
  EXPECT_EQ(DefaultInstallFolder(&empty, "/root"), "/root/Tavelin/Pos/");

  // Backslashes are turned, "c:" gives way to the root and a final "/" is added. The next path
  // already has its "/" and no drive, so it comes back unchanged.
  EXPECT_EQ(UsbOutputFolder("c:\\Tavelin\\Lane2", "/root", "/def/"), "/root/Tavelin/Lane2/");
  EXPECT_EQ(UsbOutputFolder("/opt/lane/", "/root", "/def/"), "/opt/lane/");
  EXPECT_EQ(UsbOutputFolder("", "/root", "/def/"), "/def/");
}

}  // namespace
}  // namespace lw::launcher
