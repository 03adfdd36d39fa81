/*
 * Runs downloads against a local HTTP fixture process and checks four things after a call: the
 * return code, what is left on disk, the issue lines the dialog collected and the trace text. The
 * fixture class owns the server, the dialog and a temporary folder, and it points the trace hook
 * at a string the tests search. A local path selects file mode, while an empty path together with
 * a record selects record mode. Issues and trace pile up within one test, so checks on a later
 * download count from the state before it. The folder-making table at the end needs no server and
 * works in its own temporary folder.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/wizard/download_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "launcher/wizard/internal/net_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace lw::launcher {
namespace {

// Any stat failure counts as absent, and links are followed, so a link whose target is gone also
// reads as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Serves both as the body of "/rec" and as the expected value after the download, so the two sides
// of that comparison cannot drift apart.
std::string RecordHex() {
  records::QornLibClient r;
  r.StartRecord("SITE");
  r.AddCString(1, "file.htm");
  return testing::RecordHex(r);
}

class DownloadFileTest : public ::testing::Test {
 protected:
  // The raw string is closed and reopened around RecordHex() to splice the record's bytes into the
  // table. A path the table does not list, such as "/missing", is answered with 404.
  DownloadFileTest()
      : fixture_(HTTP_FIXTURE, R"([{"name": "srv"}])",
                 R"({"srv": {
                     "/ok": {"body": "0123456789", "repeat": 100},
                     "/nolen": {"body": "abc", "no_length": true},
                     "/short": {"body": "x", "repeat": 1000, "announce": 1000, "short": 600},
                     "/reset": {"body": "y", "repeat": 100000, "reset": 1000},
                     "/empty": {"body": ""},
                     "/rec": {"body_hex": ")" + RecordHex() + R"("},
                     "/notrec": {"body": "RECORD-BYTES"},
                     "/tiny": {"body": "1234567"},
                     "/endless": {"body": "e", "endless": true},
                     "/claims-much": {"body": "c", "endless": true, "announce": 1099511627776},
                     "/claims-little": {"body": "l", "repeat": 100000, "announce": 10},
                     "/<b>x</b>": {"status": 500}
                   }})"),
        dialog_(&choice_, nullptr) {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lw_download_XXXXXX";
    dir_ = mkdtemp(tmpl);
    net_ = testing::TestLimits({});
    net_.trace = [this](const std::string& line) { trace_ += line + "\n"; };
  }
  ~DownloadFileTest() override { std::filesystem::remove_all(dir_); }
  std::string Url(const std::string& path) { return "127.0.0.1:" + std::to_string(fixture_.Port("srv")) + path; }

  lwtest::HttpFixtureProcess fixture_;
  // Must stay declared before dialog_, which is built with its address and is destroyed first.
  InstallChoice choice_;
  DlgAcco dialog_;
  InstallNet net_;
  std::string dir_;
  std::string trace_;
};

TEST_F(DownloadFileTest, FileModeTable) {
  struct Case {
    const char* path;
    i32 want;
    size_t size;  // of the file afterwards; npos: no file
    const char* issue;
  } cases[] = {
      {"/ok", kDownloadDone, 1000, nullptr},
      {"/nolen", kDownloadDone, 3, nullptr},
      {"/empty", kDownloadDone, 0, nullptr},
      {"/short", kDownloadLocalFailure, std::string::npos, "only returned 600 bytes, expected 1000"},
      {"/missing", kDownloadNoAnswer, std::string::npos, "returned unexpected HttpCode=404"},
      {"/reset", kDownloadInternetError, std::string::npos, "returned an error <span class='errmsg'>"},
  };
  for (const Case& c : cases) {
    std::string local = dir_ + "/sub/dir" + c.path + ".bin";
    // The dialog is shared by all cases and keeps its issues, so a case is judged by how many
    // lines it adds.
    size_t issues_before = lw::launcher::DlgAccoTestAccess::Issues(dialog_).size();
    EXPECT_EQ(DownloadFile(net_, Url(c.path), "", "", "", local, nullptr, &dialog_), c.want) << c.path;
    if (c.size == std::string::npos) {
      EXPECT_FALSE(Exists(local)) << c.path;
    } else {
      EXPECT_EQ(lwtest::ReadWholeFile(local).size(), c.size) << c.path;
    }
    std::vector<std::string> issues = lw::launcher::DlgAccoTestAccess::Issues(dialog_);
    if (c.issue == nullptr) {
      EXPECT_EQ(issues.size(), issues_before) << c.path;
    } else {
      ASSERT_EQ(issues.size(), issues_before + 1) << c.path;
      // rfind with position 0 matches at the start of the line or not at all, which makes this a
      // prefix test.
      EXPECT_EQ(issues.back().rfind("ERROR. File " + Url(c.path), 0), 0u) << issues.back();
      EXPECT_NE(issues.back().find(c.issue), std::string::npos) << issues.back();
    }
  }
  // Twelve characters reach past the first ten-byte repeat, so "01" after the 9 shows that the
  // body continues without a gap.
  EXPECT_EQ(lwtest::ReadWholeFile(dir_ + "/sub/dir/ok.bin").substr(0, 12), "012345678901");
  EXPECT_NE(trace_.find("Problem, only read 600 from expected 1000"), std::string::npos) << trace_;
}

TEST_F(DownloadFileTest, TraceOrderAndMaskedKey) {
  std::string local = dir_ + "/a/b/file.txt";
  ASSERT_EQ(DownloadFile(net_, Url("/ok"), "KEY-42", "", "", local, nullptr, nullptr), kDownloadDone);
  const char* order[] = {"DownloadUrl: ", "Request: ", "Response: ", "Expecting 1000 bytes", "Writing to file: "};
  size_t at = 0;
  // Every search starts where the previous line was found, so a line traced too early is missed
  // and the test fails.
  for (const char* line : order) {
    size_t next = trace_.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << trace_;
    at = next;
  }
  EXPECT_EQ(trace_.find("KEY-42"), std::string::npos) << trace_;
  // The key did travel in the request header, so its absence above comes from masking and not from
  // a key that was never sent.
  EXPECT_NE(fixture_.Log().find("\"X-Api-Key\", \"KEY-42\""), std::string::npos);
}

TEST_F(DownloadFileTest, IssueLinesCarryNoMarkupFromTheServer) {
  EXPECT_EQ(DownloadFile(net_, Url("/<b>x</b>"), "", "", "", dir_ + "/f", nullptr, &dialog_), kDownloadNoAnswer);
  std::vector<std::string> issues = lw::launcher::DlgAccoTestAccess::Issues(dialog_);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].find("<b>"), std::string::npos) << issues[0];
  EXPECT_NE(issues[0].find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << issues[0];
}

// "/tiny" has 7 bytes, one below the 8 a record needs, and "/notrec" has 12, so it passes that
// check and fails in ReadRecordBody. The caller's record is replaced after both checks, which is
// why KEEP survives every failure.
TEST_F(DownloadFileTest, RecordModeAndUnwritablePath) {
  records::QornLibClient record;
  record.StartRecord("KEEP");
  EXPECT_EQ(DownloadFile(net_, Url("/tiny"), "", "", "", "", &record, &dialog_), kDownloadLocalFailure);
  EXPECT_TRUE(record.HasTag("KEEP"));
  EXPECT_EQ(DownloadFile(net_, Url("/empty"), "", "", "", "", &record, &dialog_), kDownloadLocalFailure);
  EXPECT_TRUE(record.HasTag("KEEP"));
  EXPECT_EQ(DownloadFile(net_, Url("/notrec"), "", "", "", "", &record, &dialog_), kDownloadLocalFailure);
  EXPECT_TRUE(record.HasTag("KEEP"));
  EXPECT_NE(trace_.find("invalid record, 12 bytes"), std::string::npos);
  EXPECT_EQ(DownloadFile(net_, Url("/rec"), "", "", "", "", &record, &dialog_), kDownloadDone);
  EXPECT_EQ(testing::RecordHex(record), RecordHex());
  EXPECT_NE(fixture_.Log().find("\"Accept\", \"application/vnd.tavelin.qorn\""), std::string::npos);

  std::string blocker = dir_ + "/blocker";
  lwtest::WriteWholeFile(blocker, "file, not folder");
  EXPECT_EQ(DownloadFile(net_, Url("/ok"), "", "", "", blocker + "/x.bin", nullptr, &dialog_), kDownloadLocalFailure);
  // Rejected records and a file that cannot be opened go to the trace alone; the page hears
  // nothing of them.
  EXPECT_TRUE(lw::launcher::DlgAccoTestAccess::Issues(dialog_).empty());
  EXPECT_EQ(DownloadFile(net_, "", "", "", "", dir_ + "/n", nullptr, &dialog_), kDownloadNoAnswer);
}

TEST_F(DownloadFileTest, BodiesThatGoOnStopAtTheirBoundAndLeaveNothing) {
  struct Case {
    const char* path;
    u64 remaining;  // what the install may still download
    u64 free;       // free bytes where the file is written
    const char* issue;
  } cases[] = {
      {"/endless", 300000, ~u64{0}, "sent more than the 300000 bytes this install may still download"},
      {"/claims-much", 300000, ~u64{0}, "sent more than the 300000 bytes this install may still download"},
      {"/endless", ~u64{0}, 200000, "sent more than the 200000 bytes free where it is written"},
      {"/claims-much", 1u << 20, 200000, "sent more than the 200000 bytes free where it is written"},
  };
  // The smaller of allowance and free space becomes the limit and picks the wording. In the last
  // case 200000 free is below 1048576 allowed, so the line speaks of free space. Received bytes
  // are counted, so announcing 1099511627776 changes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.issue);
    // Stands in for the fstatvfs query, which would otherwise make the limit depend on the
    // machine's disk.
    net_.free_bytes = [&c](int) { return c.free; };
    DownloadBound bound{c.remaining};
    const std::string local = dir_ + "/big.bin";
    size_t issues_before = lw::launcher::DlgAccoTestAccess::Issues(dialog_).size();
    EXPECT_EQ(DownloadFile(net_, Url(c.path), "", "", "", local, nullptr, &dialog_, &bound), kDownloadLocalFailure);
    EXPECT_FALSE(Exists(local));
    EXPECT_EQ(bound.remaining, c.remaining);  // nothing was kept, nothing is taken off
    std::vector<std::string> issues = lw::launcher::DlgAccoTestAccess::Issues(dialog_);
    ASSERT_EQ(issues.size(), issues_before + 1);
    EXPECT_NE(issues.back().find(c.issue), std::string::npos) << issues.back();
  }
}

TEST_F(DownloadFileTest, FilesWrittenDrawOnTheAllowanceAndNeverPassTheAnnouncedLength) {
  DownloadBound bound{1500};
  EXPECT_EQ(DownloadFile(net_, Url("/ok"), "", "", "", dir_ + "/a.bin", nullptr, &dialog_, &bound), kDownloadDone);
  // 1500 less the 1000 bytes written. The next 1000-byte body passes the remaining 500, so it is
  // cut off and removed.
  EXPECT_EQ(bound.remaining, 500u);
  // The second file no longer fits what is left.
  EXPECT_EQ(DownloadFile(net_, Url("/ok"), "", "", "", dir_ + "/b.bin", nullptr, &dialog_, &bound),
            kDownloadLocalFailure);
  EXPECT_FALSE(Exists(dir_ + "/b.bin"));
  // A body longer than its announced length is kept to that length.
  DownloadBound free_hand;
  // The server has 100000 bytes but announces 10. The transport hands on 10, which equals the
  // announced length, so the file is committed and not refused as too long.
  EXPECT_EQ(DownloadFile(net_, Url("/claims-little"), "", "", "", dir_ + "/c.bin", nullptr, &dialog_, &free_hand),
            kDownloadDone);
  EXPECT_EQ(lwtest::ReadWholeFile(dir_ + "/c.bin"), "llllllllll");
}

TEST(MakeFoldersTest, Table) {
  char tmpl[] = "/tmp/lw_folders_XXXXXX";
  std::string base = mkdtemp(tmpl);
  // The table's paths are relative, so going on after a failed chdir would create folders wherever
  // the test was started.
  ASSERT_EQ(chdir(base.c_str()), 0);
  struct Case {
    const char* path;
    i32 want;
    std::vector<const char*> made;
    std::vector<const char*> not_made;
  } cases[] = {
      {"a/b/file.txt", 1, {"a", "a/b"}, {"a/b/file.txt"}},
      {"dir\\file", 1, {"dir"}, {"dir/file"}},
      // A drive is never created; here there is none, so nothing below it can be either.
      {"c:\\x\\y\\file.txt", 1, {}, {"c:"}},
      {"e/", 0, {}, {"e"}},
      {"f/g/", 0, {"f", "f/g"}, {}},
      {"", 0, {}, {}},
      {"plain", 1, {}, {"plain"}},
  };
  // A folder is made once something follows it: "e/" has nothing after its first separator and
  // makes nothing, while "f/g/" makes "f" because "g/" follows, then "f/g" inside the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(MakeFolders(c.path), c.want) << c.path;
    for (const char* d : c.made) EXPECT_TRUE(IsDir(base + "/" + d)) << c.path << " " << d;
    for (const char* d : c.not_made) EXPECT_FALSE(Exists(base + "/" + d)) << c.path << " " << d;
  }
  // A leading separator leaves the start empty, so no mkdir is tried for it; the parts that
  // already exist fail harmlessly and "abs" is made.
  EXPECT_EQ(MakeFolders(base + "/abs/file"), 1);
  EXPECT_TRUE(IsDir(base + "/abs"));
  // The working folder belongs to the whole process, so it is moved away before the folder it
  // points to is deleted.
  ASSERT_EQ(chdir("/"), 0);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace lw::launcher
