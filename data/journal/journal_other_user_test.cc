// A journal name that another user (uid 65534) holds in a folder everyone may write, as anyone can take
// a name in the shared temporary folder first: the writer opens refuse it at once, leave it as it is,
// and tell the caller whose file it is and what to do, whether or not file modes stop the open first.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "data/journal/journal_test_support.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "exchange/diagnostics/flow_error.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/privileges.h"

namespace lw::data {
namespace {

constexpr uid_t kOtherUser = 65534;

i32 RefusalsCounted() {
  exchange::FlowRecordSnapshot s;
  return exchange::GetFlowRecord(kFlowJournalOpenRefused, EPERM, exchange::kFlowKindErrno, &s) ? s.count : -1;
}

// Opens the journal for appending and for update (a time-out that would wait) and says what went wrong;
// empty when both were refused at once, with the reason and a flow point.
std::string RefusedWithItsReason(const std::string& path) {
  std::string wrong;
  std::optional<plat::test_support::FakeClock> clock(std::in_place);
  for (const bool append : {true, false}) {
    const char* how = append ? "append: " : "update: ";
    QornLibFileDATI journal;
    const i32 before = RefusalsCounted();
    clock->ClearSleeps();
    const i32 opened = append ? journal.OpenAppend(path.c_str(), 5) : journal.OpenUpdate(path.c_str(), 5);
    if (opened != 0) wrong += std::string(how) + "opened; ";
    if (clock->SleepCount() != 0) wrong += std::string(how) + "waited; ";
    for (const std::string& said : {"journal " + path + " is a regular file of user nobody (65534)",
                                    std::string("remove it as root")}) {
      if (journal.LastError.find(said) == std::string::npos) {
        wrong += std::string(how) + "LastError \"" + journal.LastError + "\" lacks \"" + said + "\"; ";
      }
    }
    if (RefusalsCounted() != before + 1) wrong += std::string(how) + "no flow point; ";
  }
  return wrong;
}

TEST(JournalOtherUser, ANameAnotherUserHoldsIsRefusedAtOnceWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  journal_test::TempFolder dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/j.dati";
  const std::vector<u8> theirs = {'D', 'A', 'T', 'I', 8, 0, 0, 0};
  journal_test::WriteFileBytes(path, theirs);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);

  // With root's rights the file opens and its owner refuses it.
  EXPECT_EQ(RefusedWithItsReason(path), "");
  // Without them (as any other user) its mode refuses it first; that is no reason to wait either.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!plat::test_support::DropFileModeOverride()) _exit(2);
    const std::string wrong = RefusedWithItsReason(path);
    std::fprintf(stderr, "%s\n", wrong.c_str());
    // The flow point made the child's slot table; _exit leaves it to us.
    char name[96];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    _exit(wrong.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (2: rights not dropped)";
  EXPECT_EQ(journal_test::ReadFileBytes(path), theirs);
}

}  // namespace
}  // namespace lw::data
