/*
 * Runs whole installs through RunInstall and checks what they leave behind: files and their modes,
 * the status, page texts, issue lines, the trace and whether the wizard was closed. For server
 * lanes a test first calls Serve, which starts a local HTTP server with control files, a site list
 * and a kit zipped on the spot, and then Install, which needs that server's port. The worker's
 * callbacks record into members of the fixture, which the test compares afterwards. Installs that
 * might hang or need another umask run in a forked child and hand back their issue lines through a
 * file. The USB tests at the end need no server, just a folder that plays the stick.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/wizard/install_worker.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/testing/hooks/kit_zip_writer.h"
#include "launcher/wizard/internal/net_test_util.h"
#include "launcher/wizard/lane_control_files.h"
#include "platform/testing/folder_swapper.h"
#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_client.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, so a comparison with real
// contents fails instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the site list as the worker reads it: a LIST record with one embedded FILE record per
// name, the name in field 110. It is given in hex because the records are binary and the server's
// routes are JSON text.
std::string SiteListHex(const std::vector<std::string>& names) {
  records::QornLibClient list;
  list.StartRecord("LIST");
  for (const std::string& n : names) {
    records::QornLibClient file;
    file.StartRecord("FILE");
    file.AddCString(110, n.c_str());
    list.EmbedRecord(&file);
  }
  return testing::RecordHex(list);
}

// A kit of 12 entries: the program, the engine and ten data files in a folder.
std::vector<lwtest::KitEntry> TwelveEntries() {
  std::vector<lwtest::KitEntry> entries = {{"Sorvel.exe", "#!/bin/sh\n", 3, S_IFREG | 0755}, {"lumo.dll", "engine"}};
  // Makes data/f0 with a hundred times a, up to data/f9 with a hundred times j. With the two
  // entries above that is 12 files, the number the status checks rely on.
  for (int i = 0; i < 10; ++i) entries.push_back({"data/f" + std::to_string(i), std::string(100, 'a' + i)});
  return entries;
}

// The zip is written to disk, read back and removed again, so that dir holds just what the install
// puts there.
std::string KitHex(const fs::path& dir, const std::vector<lwtest::KitEntry>& entries) {
  fs::path kit = dir / "built.zip";
  EXPECT_TRUE(lwtest::WriteKit(kit.string(), entries));
  std::string bytes = Read(kit);
  fs::remove(kit);
  return testing::Hex(bytes);
}

class InstallWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lw_install_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    net_ = testing::TestLimits({});
    // The line end added here separates the calls, so a test can split trace_ back into lines.
    net_.trace = [this](const std::string& line) { trace_ += line + "\n"; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Besides the extra routes, the server knows the lane control file, the site list, sub/b.txt,
  // menu.xml and the kit. The site control file lumo_all.ctl is not among them: a test that wants
  // it found adds its route. The extra routes are pasted in front of the others inside a JSON
  // object, so they must be empty or end with a comma.
  void Serve(const std::vector<std::string>& site_names, const std::string& extra_routes,
             const std::vector<lwtest::KitEntry>& kit = TwelveEntries()) {
    // The _55 and the 7 must agree with the system and the install id that Install puts into the
    // entry, or no lane file is found.
    const std::string p = "/OpenApi2_55/Lane/InstallFile/7/";
    std::string routes = R"({"srv": {)" + extra_routes + R"(
        ")" + p + R"(lumo_blank.ctl": {"body": "; lane\r\n"},
        ")" + p + R"(listall": {"body_hex": ")" + SiteListHex(site_names) + R"("},
        ")" + p + R"(sub/b.txt": {"body": "b"},
        ")" + p + R"(menu.xml": {"body": "<menu/>"},
        "/kits/latest/devsorvel.zip": {"body_hex": ")" + KitHex(dir_, kit) + R"("}}})";
    fixture_ = std::make_unique<lwtest::HttpFixtureProcess>(HTTP_FIXTURE, R"([{"name": "srv"}])", routes);
  }

  // Installs lane 7 in this process, from the server that Serve started. The message box is
  // answered with answer_ok: false stands for Cancel. The recording members are not reset here, so
  // a test that installs twice clears what it wants to compare anew.
  InstallResult Install(bool answer_ok = false) {
    entry_.m_nKind = kPosNetwork;
    entry_.m_strName = "Lane 7";
    entry_.m_nInstallId = 7;
    entry_.m_strScheme = "http://";
    entry_.m_strHost = "127.0.0.1";
    entry_.m_nPort = static_cast<i32>(fixture_->Port("srv"));
    entry_.m_strKnSystem = "_55";
    entry_.m_nUserInterface = 2;
    InstallWork w;
    w.net = &net_;
    w.dialog = &dialog_;
    w.install_folder = (dir_ / install_folder_).string();
    w.system_root = dir_.string();
    w.kit_url = "http://127.0.0.1:" + std::to_string(fixture_->Port("srv")) + "/kits/latest/devsorvel.zip";
    w.progress = [this](const std::string& t) { texts_.push_back(t); };
    // The worker's own issue lines go to the same dialog as those of the downloads, so the count
    // below covers both and decides whether the box is shown.
    w.issue = [this](const std::string& t) { dialog_.AddIssue(t); };
    w.issue_count = [this] { return dialog_.IssueCount(); };
    w.ask = [this, answer_ok](const std::string& t, bool) {
      asked_.push_back(t);
      return answer_ok;
    };
    w.close_dialog = [this] { ++closed_; };
    w.dialog_open = [this] { return dialog_open_; };
    w.enter_folder = [this](const std::string& f) { entered_ = f; };
    // A fixed time makes the InstallDate line predictable; the main road test passes the same
    // number to InstallTimestamp.
    w.now = [] { return std::time_t{1612522179}; };
    return RunInstall(entry_, w);
  }
  // Runs the install in a child process, so that an install that hangs fails the test instead of holding
  // it; the issue lines come back through a file. False when it did not end within a minute.
  bool InstallInChild(std::vector<std::string>* issues, mode_t umask_value = 022) {
    const std::string issue_file = (dir_ / "issues.out").string();
    pid_t pid = ::fork();
    // The child works on a copy of the fixture: what it changes in dialog_, trace_ or closed_
    // never reaches the parent, which sees just the files on disk. The umask is set in the child
    // for the same reason, so the parent keeps its own.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::umask(umask_value);
      Install(true);
      std::string text;
      for (const std::string& line : lw::launcher::DlgAccoTestAccess::Issues(dialog_)) text += line + "\n";
      // The unnamed stream is closed at the end of this statement, so the text is on file before
      // _exit, which flushes no streams.
      std::ofstream(issue_file) << text;
      // Leaves without running destructors or exit handlers: the server process and the temporary
      // folder belong to the parent's test.
      _exit(0);
    }
    int status = -1;
    // WNOHANG makes waitpid return at once while the child still runs, so the limit of 60 seconds
    // holds. The call that returns the pid also reaps the child and fills in status.
    const bool ended = plat::test_support::PollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                     std::chrono::seconds(60), std::chrono::milliseconds(5));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    issues->clear();
    std::ifstream in(issue_file);
    for (std::string line; std::getline(in, line);) issues->push_back(line);
    // Removed so that a later run in the same test, should its child die early, does not read
    // these lines again.
    fs::remove(issue_file);
    // A child ended by a signal counts as failed, even when it had written its lines.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string Url(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(fixture_->Port("srv")) + "/OpenApi2_55/Lane/InstallFile/7/" + name;
  }

  fs::path dir_;
  std::string install_folder_ = "pos";  // below dir_
  InstallNet net_;
  std::string trace_;
  std::unique_ptr<lwtest::HttpFixtureProcess> fixture_;
  // Declared before dialog_, which keeps its address: members are destroyed in reverse order, so
  // the choice outlives the dialog.
  InstallChoice choice_;
  DlgAcco dialog_{&choice_, nullptr};
  WorkPos entry_;
  std::vector<std::string> texts_;
  std::vector<std::string> asked_;
  int closed_ = 0;
  bool dialog_open_ = true;
  std::string entered_;
};

TEST_F(InstallWorkerTest, StoreLaneMainRoad) {
  Serve({"sub\\b.txt", "menu.xml"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "DATABASE:PATH=x\r\n"},)");
  InstallResult r = Install();
  const std::string pos = (dir_ / "pos").string() + "/";
  // The kit's 12 files are 1100 in binary; the bit for an unpacked kit, 2, makes that 1110, which
  // is 14.
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.start_program, pos + "Sorvel.exe");
  EXPECT_EQ(entered_, pos);
  // The lane control file is fetched as well but has no page text, so the list goes from
  // lumo_all.ctl straight to listall. The name sent as sub\b.txt is fetched with a forward slash.
  EXPECT_EQ(texts_, (std::vector<std::string>{
                        "Downloading " + Url("lumo_all.ctl"), "Fetching " + Url("listall"),
                        "Downloading http://127.0.0.1:" + std::to_string(fixture_->Port("srv")) + "/kits/latest/devsorvel.zip",
                        "Unpacking http://127.0.0.1:" + std::to_string(fixture_->Port("srv")) + "/kits/latest/devsorvel.zip",
                        "Downloading site specific files", "Downloading site specific file " + Url("sub/b.txt"),
                        "Downloading site specific file " + Url("menu.xml"), "Completed Install.  Status=14"}));
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(Read(pos + "lumo_all.ctl"), "DATABASE:PATH=x\r\n");
  // The server's lumo_blank.ctl is saved as lumo.ctl, with the worker's settings after the text
  // that was sent. The system _55 appears as 55, and with no head-office host given the lane's own
  // host and port stand in its line.
  EXPECT_EQ(Read(pos + "lumo.ctl"),
            "; lane\r\n\r\ndefault:InstalledFrom.Host=127.0.0.1:" + std::to_string(fixture_->Port("srv")) +
                "\r\ndefault:InstalledFrom.KnSystem=55\r\ndefault:InstallDate=" + InstallTimestamp(1612522179) +
                "\r\ndefault:UserInterfaceN=2\r\ndefault:KnSystem=55\r\ndefault:HeadOfficeServer=127.0.0.1:" +
                std::to_string(fixture_->Port("srv")) + "\r\n");
  EXPECT_EQ(Read(pos + "sub/b.txt"), "b");
  EXPECT_EQ(Read(pos + "lumo.dll"), "engine");
  for (const char* f : {"lumo.ctl", "lumo_all.ctl", "devsorvel.zip", "menu.xml"}) {
    struct stat st {};
    ASSERT_EQ(stat((pos + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(InstallWorkerTest, MissingSiteFileBlankControlFileAndRefusedNamesAskBeforeClosing) {
  // LUMO.CTL, ../x, /abs and c:x are skipped without an issue line, as the next test shows. The
  // two refusals counted below are thus ./lumowin.conf and lumo.dll, a name the kit has already
  // unpacked.
  Serve({"LUMO.CTL", "../x", "/abs", "c:x", "./lumowin.conf", "lumo.dll", "sub\\b.txt", "gone.txt"}, "");
  InstallResult r = Install(false);
  const std::string pos = (dir_ / "pos").string() + "/";
  EXPECT_EQ(r.status, 14);
  // The server has no lumo_all.ctl, so no text is found, which is below the 3 bytes a site control
  // file needs, and the blank one is written.
  EXPECT_NE(Read(pos + "lumo_all.ctl").find("force:LumoAllCtlIsDefaultBlank=1\r\n"), std::string::npos);
  EXPECT_EQ(Read(pos + "lumo.dll"), "engine");
  EXPECT_EQ(Read(pos + "sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(pos + "lumowin.conf"));
  // Two names refused; lumo_all.ctl and gone.txt not found. The names that are no file of the install
  // are only traced.
  EXPECT_EQ(dialog_.IssueCount(), 4u);
  EXPECT_NE(trace_.find("Site file ../x skipped: outside the install folder"), std::string::npos);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(closed_, 0);  // Cancel keeps the wizard open

  texts_.clear();
  asked_.clear();
  // This second install goes over the files of the first. Its missing files raise issue lines
  // again, the box is answered with OK, and closed_ goes from 0 to 1.
  Install(true);
  EXPECT_EQ(closed_, 1);
  EXPECT_NE(trace_.find("Sending Close to dialog, after user said continue ignoring errors"), std::string::npos);

  // The user closed the wizard while the install ran: nothing is asked and nothing is closed.
  asked_.clear();
  dialog_open_ = false;
  Install(true);
  EXPECT_TRUE(asked_.empty());
  // Still the 1 of the second install: the worker looks whether the dialog is open before it
  // counts issues.
  EXPECT_EQ(closed_, 1);
}

TEST_F(InstallWorkerTest, CleanInstallWithNamesToSkipClosesWithoutABox) {
  // The empty name at the end of the skipped ones is not even traced. The site control file is
  // served here because a missing one would count as an issue and bring up the box.
  Serve({"LUMO.CTL", "lumo_blank.ctl", "./lumo_all.ctl", "../x", "/abs", "c:x", "sub/", "", "menu.xml"},
        R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)");
  InstallResult r = Install();
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(dialog_.IssueCount(), 0u);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(Read(dir_ / "pos/menu.xml"), "<menu/>");
  // The name ./lumo_all.ctl in the list did not replace the control file, and its 8 bytes are
  // enough for it not to be taken as blank.
  EXPECT_EQ(Read(dir_ / "pos/lumo_all.ctl"), "; site\r\n");
}

TEST_F(InstallWorkerTest, SiteFilesNeverGoThroughALinkOutOfTheFolder) {
  // Both spellings lead through the link named out. The file behind it is really served, so an
  // empty folder at the end shows that the worker held back, not that there was nothing to fetch.
  Serve({"out/menu.xml", "./out//menu.xml", "menu.xml"},
        R"("/OpenApi2_55/Lane/InstallFile/7/out/menu.xml": {"body": "planted"},)");
  fs::create_directories(dir_ / "pos");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "pos/out");
  Install();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // A refused name ends just its own turn; the list goes on to the next one.
  EXPECT_EQ(Read(dir_ / "pos/menu.xml"), "<menu/>");
  EXPECT_EQ(dialog_.IssueCount(), 3u);  // two refused, and lumo_all.ctl not found
  EXPECT_NE(trace_.find("passed over: a link on its way"), std::string::npos);
}

// The tests expect messages to call this user nobody, so the machine's user list must give 65534
// that name.
constexpr uid_t kOtherUser = 65534;

// An install folder another user owns, or that others may write (sticky or not), or that is a link, is
// refused whole with a line naming it (and its owner); nothing of the install is written anywhere.
TEST_F(InstallWorkerTest, InstallFolderOthersHoldIsRefusedWhole) {
  const bool root = ::geteuid() == 0;
  // One way for the install folder to be unacceptable per row. The says text is a part of the
  // issue line and is looked for anywhere in it. In the row with link set, mode is not used, since
  // the folder behind the link is left as it was made.
  struct Row {
    const char* what;
    mode_t mode;
    bool other_owner;
    bool link;
    const char* says;
  } const rows[] = {
      {"others may write", 0777, false, false, "can be written by other users; make it writable by its owner only (chmod go-w "},
      {"sticky, open to all", 01777, false, false, "can be written by other users (sticky or not); make it writable by "
                                                   "its owner only (chmod go-w "},
      {"its group may write", 0775, false, false, "can be written by other users; make it writable by its owner only "
                                                  "(chmod g-w "},
      {"another user's", 0755, true, false, "belongs to user nobody (65534)"},
      {"a link to a folder of ours", 0755, false, true, "is a link"},
  };
  Serve({"menu.xml"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)");
  const fs::path pos = dir_ / "pos";
  const fs::path ours = dir_ / "ours";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.other_owner && !root) continue;  // only root can give a folder away
    fs::create_directory(ours);
    if (r.link) {
      fs::create_directory_symlink(ours, pos);
    } else {
      ASSERT_EQ(::mkdir(pos.c_str(), 0700), 0);
      // mkdir has its mode cut by the umask, so the exact bits, sticky included, are set in a
      // second step.
      ASSERT_EQ(::chmod(pos.c_str(), r.mode), 0);
      if (r.other_owner) {
        ASSERT_EQ(::chown(pos.c_str(), kOtherUser, kOtherUser), 0);
      }
    }
    std::vector<std::string> issues;
    ASSERT_TRUE(InstallInChild(&issues));
    // One line and no more: the worker returns on the refusal before it asks the server for
    // anything, so no download can add a line.
    ASSERT_EQ(issues.size(), 1u) << ::testing::PrintToString(issues);
    EXPECT_EQ(issues[0].rfind("ERROR. Install folder refused: ", 0), 0u) << issues[0];
    // The worker ends the folder with a slash, so the path is expected with one.
    EXPECT_NE(issues[0].find(pos.string() + "/"), std::string::npos) << issues[0];
    EXPECT_NE(issues[0].find(r.says), std::string::npos) << issues[0];
    if (!r.link) {
      EXPECT_TRUE(fs::is_empty(pos));
    }
    // In the link row this is the folder the install would have landed in.
    EXPECT_TRUE(fs::is_empty(ours));
    // Takes away the link or the empty folder, so that the next row can make its own under the
    // same name.
    fs::remove(pos);
    fs::remove(ours);
  }
}

// A folder above the install folder that another user holds lets them choose where the install lands:
// here their link leads to a folder only root may write. The install is refused whole, naming their
// folder, and nothing is made or written there.
TEST_F(InstallWorkerTest, InstallFolderReachedThroughAnotherUsersFolderIsRefusedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Serve({"menu.xml"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)");
  const fs::path theirs = dir_ / "theirs";
  const fs::path target = dir_ / "root_only";
  // mkdtemp makes the folder with mode 0700, which the second user could not enter.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  fs::create_directory_symlink(target, theirs / "shop");
  // lchown changes the link itself; chown would follow it and give away root_only.
  ASSERT_EQ(::lchown((theirs / "shop").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  install_folder_ = "theirs/shop/pos";
  std::vector<std::string> issues;
  ASSERT_TRUE(InstallInChild(&issues));
  ASSERT_EQ(issues.size(), 1u) << ::testing::PrintToString(issues);
  EXPECT_EQ(issues[0].rfind("ERROR. Install folder refused: ", 0), 0u) << issues[0];
  EXPECT_NE(issues[0].find(theirs.string() + "/"), std::string::npos) << issues[0];
  EXPECT_NE(issues[0].find("belongs to user nobody (65534)"), std::string::npos) << issues[0];
  // Had the path been followed, a pos folder would stand in here.
  EXPECT_TRUE(fs::is_empty(target));
}

// Whatever stands under the names the install writes (a FIFO, a hard link or a link to a file outside,
// a file of someone else) is replaced by a new file of the installing user, never written through and
// never waited on; the control files holding the password and API key are the owner's alone.
TEST_F(InstallWorkerTest, NoLinkHardLinkOrFifoUnderAFileNameIsWrittenThroughOrWaitedOn) {
  Serve({"menu.xml", "sub/b.txt"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)");
  const fs::path pos = dir_ / "pos";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(pos / "sub");
  std::ofstream(outside) << "outside";
  // A known mode, so that a change of mode made through one of the links would show below.
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((pos / "lumo_all.ctl").c_str(), 0600), 0);
  // The file outside now has two names and a link count of 2. Replacing lumo.ctl by a new file
  // takes it back to 1, which is checked below.
  ASSERT_EQ(::link(outside.c_str(), (pos / "lumo.ctl").c_str()), 0);
  fs::create_symlink(outside, pos / "devsorvel.zip");
  ASSERT_EQ(::mkfifo((pos / "menu.xml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((pos / "sub/b.txt").c_str(), 0600), 0);
  std::vector<std::string> issues;
  // Opening a FIFO can block until the other end is opened, so this runs in a child that is killed
  // after a minute.
  ASSERT_TRUE(InstallInChild(&issues)) << "the install hung";
  EXPECT_TRUE(issues.empty()) << ::testing::PrintToString(issues);
  EXPECT_EQ(Read(outside), "outside");
  struct stat sb {};
  ASSERT_EQ(::stat(outside.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(sb.st_nlink, 1u);
  for (const char* name : {"lumo_all.ctl", "lumo.ctl", "devsorvel.zip", "menu.xml", "sub/b.txt"}) {
    // lstat does not follow links, so a link still standing at devsorvel.zip would be seen as a
    // link and fail the next check.
    ASSERT_EQ(::lstat((pos / name).c_str(), &sb), 0) << name;
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << name;
    EXPECT_EQ(sb.st_nlink, 1u) << name;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(Read(pos / "lumo_all.ctl"), "; site\r\n");
  // Just the start is compared, because the worker's settings follow the text from the server.
  EXPECT_EQ(Read(pos / "lumo.ctl").rfind("; lane\r\n", 0), 0u);
  EXPECT_EQ(Read(pos / "menu.xml"), "<menu/>");
  EXPECT_EQ(Read(pos / "sub/b.txt"), "b");
  EXPECT_EQ(Read(pos / "lumo.dll"), "engine");
}

// Under umask 000 the folders the install makes are still writable by their owner only.
TEST_F(InstallWorkerTest, UmaskZeroMakesNoFolderOthersMayWrite) {
  Serve({"sub/b.txt"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)");
  std::vector<std::string> issues;
  ASSERT_TRUE(InstallInChild(&issues, 0));
  EXPECT_TRUE(issues.empty()) << ::testing::PrintToString(issues);
  // Three makers of folders are covered: the install folder itself, the folder of a site file and
  // the one the kit's data files need.
  for (const char* folder : {"pos", "pos/sub", "pos/data"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir_ / folder).c_str(), &sb), 0) << folder;
    // With umask 0 nothing is taken off, so 0755 is the very mode the install asked for.
    EXPECT_EQ(sb.st_mode & 07777, 0755u) << folder;
  }
  for (const char* file : {"pos/lumo.ctl", "pos/lumo_all.ctl", "pos/devsorvel.zip", "pos/sub/b.txt"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir_ / file).c_str(), &sb), 0) << file;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << file;
  }
}

// The owner of the install folder (uid 65534) swaps a sub-folder for a link to a folder only root may
// write, over and over, while root installs: no install writes there, and none gives them the lane's
// password or API key.
TEST_F(InstallWorkerTest, RacingFolderOwnerGetsNothingWrittenOutsideNorTheSecrets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Serve({"sub/planted.txt", "sub/b.txt"},
        R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},
           "/OpenApi2_55/Lane/InstallFile/7/sub/planted.txt": {"body": "root's bytes"},)");
  const fs::path pos = dir_ / "pos";
  const fs::path target = dir_ / "root_only";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(pos.c_str(), 0755), 0);
  // The folder belongs to the second user from the start, so each install is expected to stop at
  // its owner, whatever the swapper is doing below it at that moment.
  ASSERT_EQ(::chown(pos.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const pid_t swapper = plat::test_support::StartSubFolderSwapper(kOtherUser, pos.string(), target.string(), 0777);
  ASSERT_GT(swapper, 0);
  int refused = 0;
  // Where the swap falls within an install is left to chance, so several runs are made. A run
  // counts as refused when its first issue line names the owner.
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> issues;
    ASSERT_TRUE(InstallInChild(&issues));
    refused += !issues.empty() && issues[0].find("belongs to user nobody (65534)") != std::string::npos ? 1 : 0;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  // The swapper has been stopped and reaped by now, so nothing moves in the folders while they are
  // checked.
  EXPECT_EQ(refused, 10);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(pos / "lumo.ctl"));
  EXPECT_FALSE(fs::exists(pos / "lumo_all.ctl"));
}

TEST_F(InstallWorkerTest, AKitThatUnpacksNothingStillSetsItsBitAndCloses) {
  // The last braces give an empty kit instead of the default of 12 entries.
  Serve({}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)", {});
  InstallResult r = Install();
  // No files and the unpacked bit: 0 | 2 is 2. One status bit is enough for the worker to close
  // the wizard.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(trace_.find("Unzipped kit with 0 files"), std::string::npos);
  EXPECT_EQ(texts_.back(), "Completed Install.  Status=2");
  EXPECT_EQ(closed_, 1);
}

TEST_F(InstallWorkerTest, NamesFromTheServerAndTheKitNeverForgeATraceLine) {
  // Both names carry a line end followed by text that would pass for a trace line of its own if it
  // were written as it came.
  Serve({"a\r\nSending Close to dialog"}, R"("/OpenApi2_55/Lane/InstallFile/7/lumo_all.ctl": {"body": "; site\r\n"},)",
        {{"Sorvel.exe", "p"}, {"b\nStartPos: /tmp/evil", "x"}});
  Install();
  std::istringstream lines(trace_);
  for (std::string line; std::getline(lines, line);) {
    // The worker writes this line itself when it closes the wizard, but not here: there are issues
    // and the box is answered with Cancel. A line that starts so could therefore come from the
    // name alone.
    EXPECT_NE(line.rfind("Sending Close to dialog", 0), 0u) << trace_;
    EXPECT_NE(line.rfind("StartPos", 0), 0u) << trace_;
  }
  EXPECT_NE(trace_.find("a\\x0d\\x0aSending Close to dialog"), std::string::npos) << trace_;
  EXPECT_EQ(dialog_.IssueCount(), 2u);
}

TEST(InstallWorkerUsbTest, OutputPathIsReadAsTheFinderReadsIt) {
  char tmpl[] = "/tmp/lw_usb_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  struct Case {
    const char* text;
    const char* program;
  } cases[] = {
      {"outputpath: /opt/x\n", "/opt/x/Sorvel.exe"},
      {"outputpath /opt/x\n", "/opt/x/Sorvel.exe"},
      {"OutputPath=c:\\Lane2\r\n", "/sysroot/Lane2/Sorvel.exe"},
      {"outputpath=/a\noutputpath=/b\n", "/b/Sorvel.exe"},  // the later line, as the finder shows it
      {"outputpath=\n", "/sysroot/Tavelin/Pos/Sorvel.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Truncated for each case, and closed at the end of the statement, so the worker reads this
    // case's text alone.
    std::ofstream(dir / "TavelinInstall.txt", std::ios::trunc) << c.text;
    WorkPos entry;
    entry.m_nKind = kPosUsbKit;
    // The drive is given without a slash at its end; the worker adds it before it looks for the
    // kit file.
    entry.m_szDrive = dir.string();
    InstallWork w;
    w.system_root = "/sysroot";
    // The worker names the program but does not copy it, so the folders in the table need not hold
    // one.
    EXPECT_EQ(RunInstall(entry, w).start_program, c.program);
  }
  fs::remove_all(dir);
}

TEST(InstallWorkerUsbTest, OutputPathNamesTheProgramAndAMissingFileIsReported) {
  char tmpl[] = "/tmp/lw_usb_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "TavelinInstall.txt") << "; kit\r\noutputpath = c:\\Lane2\r\n";
  WorkPos entry;
  entry.m_nKind = kPosUsbKit;
  entry.m_szDrive = dir.string();
  InstallWork w;
  w.system_root = "/sysroot";
  std::vector<std::string> asked;
  w.ask = [&](const std::string& t, bool) {
    asked.push_back(t);
    return true;
  };
  EXPECT_EQ(RunInstall(entry, w).start_program, "/sysroot/Lane2/Sorvel.exe");
  // There is no such folder, so the kit file cannot be read: the box is shown and the program
  // stays empty, which tells the start-up to change nothing.
  entry.m_szDrive = (dir / "nothing").string();
  EXPECT_EQ(RunInstall(entry, w).start_program, "");
  // One box for two runs: the first, with a readable kit file, asked nothing.
  ASSERT_EQ(asked.size(), 1u);
  // The system's own error text follows these words, so just the start is compared.
  EXPECT_EQ(asked[0].rfind("Error opening the USB install instructions, unable to install.\n\n", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lw::launcher
