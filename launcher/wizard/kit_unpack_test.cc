/*
 * Packs small zip kits, unpacks them below a temp root made for each test, and checks the result
 * in four ways: the count returned, the files and folders on disk, their modes and contents, and
 * the lines the hooks received. The fixture owns the root, the install folder in it and the hooks;
 * a test may swap a hook before it unpacks. The cases go from single refused or damaged entries,
 * through modes, existing links and kits refused whole, to random bit flips of a valid kit.
 */
#include "launcher/wizard/kit_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "launcher/testing/hooks/kit_zip_writer.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;
using lwtest::KitEntry;

class KitUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so the root is taken from the text only after the
    // call.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_kit_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    install_ = root_ / "pos";
    fs::create_directory(install_);
    hooks_.trace = [this](const std::string& line) { traces_.push_back(line); };
    hooks_.issue = [this](const std::string& html) { issues_.push_back(html); };
  }
  void TearDown() override { fs::remove_all(root_); }

  i32 Unpack(const std::vector<KitEntry>& entries) {
    std::string kit = (root_ / "kit.zip").string();
    // A failed write is only an EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(lwtest::WriteKit(kit, entries));
    return UnpackKit(kit, install_.string(), hooks_);
  }
  // A file that cannot be opened reads as an empty text, so comparing it with expected content
  // fails.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every file below the temp root except the kit, as "relative path" texts.
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    // The walk starts at the temp root, not at the install folder, so an entry that escaped
    // through "../evil" would show up as "evil".
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      std::string rel = fs::relative(e.path(), root_).string();
      if (rel != "kit.zip" && rel != "pos") out.push_back(rel + (e.is_directory() ? "/" : ""));
    }
    // Directory order is unspecified; sorting lets the cases list their paths in a fixed order, a
    // folder before what it holds.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  fs::path install_;
  KitUnpackHooks hooks_;
  std::vector<std::string> traces_;
  std::vector<std::string> issues_;
};

// Must equal the value the unpacker compares with the high byte of "version made by"; with another
// value the entry's Unix type and mode are ignored.
constexpr unsigned kUnix = 3;

TEST_F(KitUnpackTest, EntriesLandInsideTheInstallFolderOrAreRefusedAndReported) {
  KitEntry good{"ok.txt", "fine"};
  KitEntry symlink{"link", "/etc/passwd", kUnix, S_IFLNK | 0777};
  KitEntry fifo{"pipe", "", kUnix, S_IFIFO | 0644};
  KitEntry device{"dev", "", kUnix, S_IFCHR | 0644};
  KitEntry bad_crc{"crc.bin", "some data", 0, 0, true, 0, 0x1};
  // A folder counts only when it has an entry of its own: "sub/data.bin" alone makes two paths but
  // adds one to the count. Names with ".." are refused even when they would resolve inside, as
  // "a\..\b" would to "b".
  struct Case {
    const char* what;
    std::vector<KitEntry> entries;
    i32 count;
    std::vector<std::string> written;
    size_t issues;
  } cases[] = {
      {"files and a folder made on the way", {{"lumo.dll", "dll"}, {"sub/data.bin", "bin"}}, 2,
       {"pos/lumo.dll", "pos/sub/", "pos/sub/data.bin"}, 0},
      {"folder entry then its file", {{"sub/", ""}, {"sub/x", "x"}}, 2, {"pos/sub/", "pos/sub/x"}, 0},
      {"backslashes read as folders", {{"sub\\b.txt", "b"}}, 1, {"pos/sub/", "pos/sub/b.txt"}, 0},
      {"dot-dot", {good, {"../evil", "x"}}, 1, {"pos/ok.txt"}, 1},
      {"dot-dot in the middle", {{"a/../../evil", "x"}}, 0, {}, 1},
      {"backslash dot-dot", {{"a\\..\\b", "x"}}, 0, {}, 1},
      {"absolute", {{"/abs", "x"}}, 0, {}, 1},
      {"drive prefix", {{"c:x", "x"}}, 0, {}, 1},
      {"backslash root", {{"\\abs", "x"}}, 0, {}, 1},
      {"600-byte name", {{std::string(600, 'n'), "x"}, good}, 1, {"pos/ok.txt"}, 1},
      {"link, fifo and device entries", {symlink, fifo, device}, 0, {}, 3},
      {"flipped checksum: no partial file", {bad_crc, good}, 1, {"pos/ok.txt"}, 1},
      {"dot and doubled separators", {{".//lumo.dll", "dll"}, {"sub//./x", "x"}}, 2,
       {"pos/lumo.dll", "pos/sub/", "pos/sub/x"}, 0},
      {"the launcher's settings and trust root, however spelt",
       {{"lumowin.conf", "x"}, {"./lumowin_trust.pem", "x"}, {"sub//LUMOWIN.CONF", "x"}, {".\\Lumowin_Trust.pem", "x"}},
       0, {}, 4},
      {"a line break in a name", {{"a\r\nUnzipped kit with 99 files", "x"}}, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    fs::create_directory(install_);
    // Issues are counted per case, while the traces pile up over all cases for the check after the
    // loop.
    issues_.clear();
    EXPECT_EQ(Unpack(c.entries), c.count);
    EXPECT_EQ(Written(), c.written);
    EXPECT_EQ(issues_.size(), c.issues);
    // A kit refused whole reports "ERROR. Kit " and its path instead, so this prefix also shows
    // that single entries were refused.
    for (const std::string& issue : issues_) EXPECT_EQ(issue.rfind("ERROR. Kit entry ", 0), 0u) << issue;
  }
  // No entry name starts a trace line of its own.
  for (const std::string& line : traces_) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

TEST_F(KitUnpackTest, WrittenNamesAreReportedInOneSpelling) {
  std::vector<std::string> written;
  hooks_.written = [&](const std::string& name) { written.push_back(name); };
  EXPECT_EQ(Unpack({{"./Sorvel.exe", "p"}, {"sub\\\\x/", ""}}), 2);
  // The folder "sub", made only on the way to "sub/x", is not reported, and a folder's name comes
  // without its trailing slash.
  EXPECT_EQ(written, (std::vector<std::string>{"Sorvel.exe", "sub/x"}));
}

TEST_F(KitUnpackTest, ProgramsEngineAndModulesAreExecutableWhateverMadeTheZip) {
  struct Case {
    KitEntry entry;
    mode_t mode;
  } cases[] = {
      {{"Sorvel.exe", "p"}, 0755},                         // made elsewhere: no modes at all
      {{"lumo.dll", "e"}, 0755},
      {{"lumowin_http.so", "m"}, 0755},
      {{"sub/Helper.DLL", "h"}, 0755},
      {{"Sorvel.exe", "p", kUnix, S_IFREG | 0644}, 0755},  // made on Unix without the bit
      {{"data.bin", "d"}, 0644},
      {{"data.bin", "d", kUnix, S_IFREG | 0600}, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    // The install folder is not emptied between cases, so the second "data.bin" replaces the first
    // and must bring its own mode, 0600 instead of 0644.
    ASSERT_EQ(Unpack({c.entry}), 1);
    struct stat st {};
    ASSERT_EQ(stat((install_ / c.entry.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(KitUnpackTest, UnixModesAreKeptWithoutSetIdAndTheProgramRuns) {
  // Masking with 0755 drops set-user-id and write for group and others: 04777 becomes 0755.
  ASSERT_EQ(Unpack({{"Sorvel.exe", "#!/bin/sh\nexit 7\n", kUnix, S_IFREG | 04777},
                    {"readme.txt", "r", 0, 0}}),
            2);
  struct stat st {};
  ASSERT_EQ(stat((install_ / "Sorvel.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((install_ / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int status = std::system((install_ / "Sorvel.exe").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The shell itself exits with 126 or 127 when it cannot run a file, so 7 can be told apart as
  // the script's own status.
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(KitUnpackTest, ExistingLinksAreReplacedOrRefusedNeverWrittenThrough) {
  std::ofstream(root_ / "outside.txt") << "keep";
  fs::create_directory(root_ / "elsewhere");
  fs::create_symlink(root_ / "outside.txt", install_ / "lumo.dll");
  fs::create_directory_symlink(root_ / "elsewhere", install_ / "sub");
  // The link at a file's name is replaced by the rename and counts as written; the link standing
  // in for the folder "sub" is refused, which gives the single issue.
  EXPECT_EQ(Unpack({{"lumo.dll", "new"}, {"sub/x", "x"}}), 1);
  EXPECT_EQ(Read(root_ / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(install_ / "lumo.dll"));
  EXPECT_EQ(Read(install_ / "lumo.dll"), "new");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(issues_.size(), 1u);
}

TEST_F(KitUnpackTest, KitsDeclaringMoreThanTheLimitOrTheFreeSpaceAreRefusedWhole) {
  // Declares 5 GiB against the 4 GiB limit while holding ten bytes. Sizes are summed before
  // anything is written, so "first.txt" must not appear although it comes first.
  KitEntry huge{"huge.bin", "0123456789", 0, 0, true, 5ull << 30, 0};
  EXPECT_EQ(Unpack({{"first.txt", "x"}, huge}), 0);
  EXPECT_EQ(Written(), std::vector<std::string>{});
  EXPECT_EQ(issues_.size(), 1u);

  issues_.clear();
  // Ten declared bytes against five free: far below the size limit, so only the free space can
  // refuse this kit.
  hooks_.free_bytes = [] { return u64{5}; };
  EXPECT_EQ(Unpack({{"ten.txt", "0123456789"}}), 0);
  EXPECT_EQ(Written(), std::vector<std::string>{});
  EXPECT_EQ(issues_.size(), 1u);
}

TEST_F(KitUnpackTest, NotAKitWritesNothing) {
  std::ofstream(root_ / "kit.zip") << "this is not an archive";
  // This file opens as a regular file and fails in the zip reader; the missing one below already
  // fails at open.
  EXPECT_EQ(UnpackKit((root_ / "kit.zip").string(), install_.string(), hooks_), 0);
  EXPECT_EQ(UnpackKit((root_ / "missing.zip").string(), install_.string(), hooks_), 0);
  EXPECT_EQ(Written(), std::vector<std::string>{});
}

// Seeded byte flips of a kit: whatever the damage, nothing lands outside the install folder.
TEST_F(KitUnpackTest, MutatedKitsStayInsideTheInstallFolder) {
  std::string kit = (root_ / "kit.zip").string();
  // The link entry is one bit away from a regular file (S_IFLNK is 0120000, S_IFREG 0100000), so a
  // flip can turn it into a plain file "l" holding "target".
  ASSERT_TRUE(lwtest::WriteKit(kit, {{"lumo.dll", std::string(300, 'd')},
                                     {"sub/", ""},
                                     {"sub/b.txt", "bbbb", kUnix, S_IFREG | 0755},
                                     {"l", "target", kUnix, S_IFLNK | 0777}}));
  const std::string seed = Read(kit);
  // The fixed seed gives the same flips on each run, so a failing round can be repeated.
  std::mt19937 rng(20);
  // Empty hooks are skipped by the unpacker, so these rounds also run it without listeners.
  hooks_.trace = nullptr;
  hooks_.issue = nullptr;
  // Caps the declared total at 16 MiB, so a flipped size field cannot make a round write much.
  hooks_.free_bytes = [] { return u64{16} << 20; };
  for (int round = 0; round < 2000; ++round) {
    std::string m = seed;
    // One to four flips of a single bit each; two may hit the same bit and cancel out.
    for (int e = 1 + static_cast<int>(rng() % 4); e > 0; --e) m[rng() % m.size()] ^= static_cast<char>(1 << (rng() % 8));
    std::ofstream(kit, std::ios::binary | std::ios::trunc) << m;
    fs::remove_all(install_);
    fs::create_directory(install_);
    // The count is ignored, since a damaged kit may still yield some of its entries.
    UnpackKit(kit, install_.string(), hooks_);
    for (auto& e : fs::directory_iterator(root_)) ASSERT_TRUE(e.path() == kit || e.path() == install_) << e.path();
    // is_symlink looks at the entry itself, so a dangling link is caught too.
    for (auto& e : fs::recursive_directory_iterator(install_)) ASSERT_FALSE(e.is_symlink()) << e.path();
  }
}

}  // namespace
}  // namespace lw::launcher
