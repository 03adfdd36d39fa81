// Another local user (uid 65534) takes the names the exchange meets under before it starts: the mall's
// objects in the shared-memory folder, or the runtime folder's name in the temporary folder. The
// exchange moves to names only its user can work out (and says so), root's runtime folder lies outside
// the temporary folder, and a real client process is still served.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/query_exchange_task.h"
#include "exchange/server/request_claims.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/server_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/testing/namespaces.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"

namespace lw::exchange {
namespace {

using testing::Fork;
using testing::kBoundMs;
using testing::WaitChild;

constexpr uid_t kOther = 65534;

::testing::Environment* const kSquattedNamesXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

std::mutex g_trace_lock;
std::vector<std::string> g_traces;
void CollectTrace(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_trace_lock);
  g_traces.push_back(line);
}

// Runs `body` as the other user in a child; its exit code (0 when it did its part).
int AsOtherUser(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) {
      _exit(90);
    }
    _exit(body());
  }
  return WaitChild(pid, kBoundMs);
}

// The names of the mall and its companions, as this user's objects.
std::vector<std::string> MallObjects() {
  std::vector<std::string> names = {MallNames::Section(0), "ZunMall_3L",
                                    plat::NamedMutex::SegmentName(MallNames::ReplyMutex(true)),
                                    plat::NamedEvent::SegmentName(MallNames::ReplyPacing(true))};
  for (const char* b : MallNames::kBuckets) names.push_back(plat::NamedEvent::SegmentName(MallNames::Bucket(b, true)));
  std::vector<std::string> posix;
  for (const std::string& n : names) posix.push_back(plat::ShmObjectName(n));
  return posix;
}

// A client process: a request of `request_bytes` (a side file when it does not fit the ring), its reply
// checked byte for byte. 0 exact, 10+ setup, 20 no reply, 30 reply differs.
int Client(const MallOptions& options, size_t request_bytes) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options);
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return 10;
  const int code = testing::RequestOnce(b.get(), 7, request_bytes, 300, 0, kBoundMs / 1000);
  b.reset();
  testing::RemoveOwnSlotTable();
  return code;
}

class SquattedNamesTest : public testing::BillboardTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // Root's runtime folder is the one these cases look at: a /run of this test's own holds it.
    ASSERT_EQ(plat::test_support::PrivateRunFolderForRoot(), 0);
    BillboardTest::SetUp();
    // A temporary folder like /tmp: everyone may make entries, nobody may move another's.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    saved_xdg_ = xdg ? xdg : "";
    had_xdg_ = xdg != nullptr;
    const char* tmpdir = getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? tmpdir : "";
    had_tmpdir_ = tmpdir != nullptr;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    plat::SetRuntimeFolder("");
    SetExchangeSpoolFolder("");
    plat::SetShmTraceSink(&CollectTrace);
    saved_settings_ = GetServerSettings();
    ServerSettings s = saved_settings_;
    s.idle_wait_ms = 50;
    SetServerSettings(s);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    for (pid_t p : children_) {
      if (waitpid(p, nullptr, WNOHANG) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      testing::RemoveObjectsOf(p);
    }
    server_.reset();
    billboard_.reset();
    testing_util::SegmentCleanup({}).TearDown();
    RemovePrivateObjects();
    for (const std::string& n : squatted_) (void)shm_unlink(n.c_str());
    plat::SetShmTraceSink(nullptr);
    SetServerSettings(saved_settings_);
    if (had_xdg_) setenv("XDG_RUNTIME_DIR", saved_xdg_.c_str(), 1);
    if (had_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    BillboardTest::TearDown();
  }

  // The private objects this process's instance made (their names carry ".p<uid>.").
  void RemovePrivateObjects() {
    const std::string prefix = plat::ShmInstancePrefix();
    const std::string mark = ".p" + std::to_string(geteuid()) + ".";
    DIR* dir = opendir(plat::kShmFolder);
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find(mark) != std::string::npos) names.push_back(name);
    }
    closedir(dir);
    for (const std::string& n : names) (void)shm_unlink(("/" + n).c_str());
  }

  // Serves one test request from the ring.
  bool ServeOne() {
    desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
    const u64 until = plat::MonotonicNs() + kBoundMs * 1000000ull;
    bool taken = false;
    while (!taken && plat::MonotonicNs() < until) {
      i32 stop = 0;
      taken = server_->GetNextRequest(&cursor_, &envelope_, desc_.get(), &stop) == 1 && stop == 0;
    }
    if (!taken || TakeS(desc_.get(), 0, 0) != 1) return false;
    const u8* data = nullptr;
    i32 n = 0;
    if (!reply::FirstEmbedded(envelope_.GetTxBuffer(), static_cast<size_t>(envelope_.GetTxLength()), &data, &n)) {
      return false;
    }
    const testing::TestAsk ask = testing::ReadTestRequest(data, static_cast<size_t>(n));
    if (!ask.ok) return false;
    const std::vector<u8> reply = testing::PatternRecord("RPLY", ask.seed, ask.reply_bytes);
    records::QornLibClient r;
    r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
    ReplyOutcome out;
    server_->ReplyToDesc(*desc_, &r, nullptr, &out);
    return true;
  }

  // Starts the serving side here and one client process whose request is too large for the ring (a side
  // file when the spool folder can be had); whether the client got its exact reply.
  void ServeAClient() {
    billboard_ = Published();
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
    server_ = std::make_unique<ExchangeServer>(billboard_.get());
    cursor_ = billboard_->mall()->RequestRing().WritePos();
    const size_t request_bytes = billboard_->mall()->RequestRing().size() / 8 + 1;
    const MallOptions options = options_;
    const pid_t client = Fork([=] { return Client(options, request_bytes); });
    children_.push_back(client);
    EXPECT_TRUE(ServeOne());
    EXPECT_EQ(WaitChild(client, kBoundMs), 0);
  }

  testing_util::TempFolder tmp_;
  std::string saved_xdg_, saved_tmpdir_;
  bool had_xdg_ = false, had_tmpdir_ = false;
  ServerSettings saved_settings_;
  std::vector<std::string> squatted_;
  std::unique_ptr<QueryExchangeBillboard> billboard_;
  std::unique_ptr<ExchangeServer> server_;
  u32 cursor_ = 0;
  records::QornLibClient envelope_;
  std::unique_ptr<QueryExchangeRequestDesc> desc_;
  std::vector<pid_t> children_;
};

TEST_F(SquattedNamesTest, ObjectsTakenByAnotherUserAreAvoidedAndTheExchangeServes) {
  squatted_ = MallObjects();
  const std::vector<std::string> names = squatted_;
  ASSERT_EQ(AsOtherUser([&] {
              for (const std::string& n : names) {
                const int fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                if (fd < 0 || ftruncate(fd, 1 << 20) != 0) return 1;
                close(fd);
              }
              return 0;
            }),
            0);
  {
    std::lock_guard<std::mutex> hold(g_trace_lock);
    g_traces.clear();
  }
  ServeAClient();

  // Each taken name was reported with its owner and the name used instead.
  std::lock_guard<std::mutex> hold(g_trace_lock);
  const std::string section = plat::ShmObjectName(MallNames::Section(0));
  bool reported = false;
  for (const std::string& t : g_traces) {
    if (t.find(section) != std::string::npos && t.find("another user (uid 65534)") != std::string::npos &&
        t.find("uses " + section + ".p0.") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << (g_traces.empty() ? std::string("no trace") : g_traces[0]);
  EXPECT_NE(billboard_->mall()->posix_name(), section);
  // The other user's objects are as they were: nothing of ours went into them.
  for (const std::string& n : names) {
    struct stat st {};
    ASSERT_EQ(stat((std::string(plat::kShmFolder) + n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_uid, kOther) << n;
  }
}

// Root's runtime folder lies where only root may make names: another user who makes "tavelin-0" in the
// temporary folder first changes nothing, and a request too large for the ring still travels as a side
// file.
TEST_F(SquattedNamesTest, ARuntimeFolderNameTakenInTheTemporaryFolderDoesNotStopRootsSideFiles) {
  const std::string taken = tmp_.path() + "/tavelin-0";
  ASSERT_EQ(AsOtherUser([&] { return mkdir(taken.c_str(), 0777) == 0 && chmod(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(plat::RuntimeFolder(), plat::kRootRuntimeFolder);

  plat::UniqueFd fd;
  const plat::Status s = plat::OpenRuntimeSubFolder("exchange", true, &fd);
  EXPECT_TRUE(s.ok()) << s.message();
  const u8 bytes[64] = {};
  const std::string side = WriteRequestSideFile(bytes, sizeof bytes);
  EXPECT_NE(side, "");
  if (!side.empty()) (void)unlinkat(fd.Get(), side.substr(side.rfind('/') + 1).c_str(), 0);

  ServeAClient();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(taken, ec)) << "nothing of ours went into the other user's folder";
}

}  // namespace
}  // namespace lw::exchange
