// A user (uid 65534) whose runtime folder cannot be settled: another user (uid 65533) took its name in
// the temporary folder and the mall's name, and the user's home cannot hold a folder of its own (root's
// and 0555, missing, or none in the user list). The user's programs of the exchange, a server and a
// client, each refuse to join while the names are taken (ending at once, with the way out); once the
// taker gives them up, the program that came after and the one that refused, started again, meet and a
// request is served. Never one on names the other does not look at, waiting for a reply that never
// comes. Both orders: the server refused first, or the client.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/query_exchange_task.h"
#include "exchange/server/request_claims.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/server_test_util.h"
#include "platform/clock.h"
#include "platform/runtime_folder.h"
#include "platform/testing/privileges.h"
#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

namespace fs = std::filesystem;
using testing::kBoundMs;
using testing::WaitChild;

constexpr uid_t kUser = 65534;
constexpr uid_t kSquatter = 65533;
// How a program of the exchange ends when it cannot join (as lw-exchange-peer does).
constexpr int kNotJoined = 2;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A billboard of this process in the mall; null when the process did not join.
std::unique_ptr<QueryExchangeBillboard> Join(const MallOptions& options) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options);
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return nullptr;
  return b;
}

// The server: serves one request. 0 served, kNotJoined, 20 none came.
int Server(const MallOptions& options) {
  ServerSettings s = GetServerSettings();
  s.idle_wait_ms = 50;
  SetServerSettings(s);
  auto b = Join(options);
  if (b == nullptr) return kNotJoined;
  int code = 20;
  {
    ExchangeServer server(b.get());
    u32 cursor = server.StartCursor();
    records::QornLibClient envelope;
    const u64 until = plat::MonotonicNs() + kBoundMs * 1000000ull;
    while (code != 0 && plat::MonotonicNs() < until) {
      QueryExchangeRequestDesc desc(b.get());
      i32 stop = 0;
      if (server.GetNextRequest(&cursor, &envelope, &desc, &stop) != 1 || stop != 0 || TakeS(&desc, 0, 0) != 1) continue;
      const u8* data = nullptr;
      i32 n = 0;
      if (!reply::FirstEmbedded(envelope.GetTxBuffer(), static_cast<size_t>(envelope.GetTxLength()), &data, &n)) return 21;
      const testing::TestAsk ask = testing::ReadTestRequest(data, static_cast<size_t>(n));
      if (!ask.ok) return 22;
      const std::vector<u8> reply = testing::PatternRecord("RPLY", ask.seed, ask.reply_bytes);
      records::QornLibClient r;
      r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
      ReplyOutcome out;
      server.ReplyToDesc(desc, &r, nullptr, &out);
      code = 0;
    }
  }
  b.reset();
  testing::RemoveOwnSlotTable();
  return code;
}

// The client: one request, its reply checked. 0 exact, kNotJoined, 20 no reply, 30 a reply that differs.
int Client(const MallOptions& options) {
  auto b = Join(options);
  if (b == nullptr) return kNotJoined;
  const int code = testing::RequestOnce(b.get(), 7, 400, 300, 0, kBoundMs / 1000);
  b.reset();
  testing::RemoveOwnSlotTable();
  return code;
}

class UnsettledRuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    plat::test_support::UserMachine m;
    ASSERT_TRUE(plat::test_support::MakeUserMachine("lwunset", &m));
    root_ = m.root;
    tmp_ = m.tmp;
    home_ = m.home;
    options_.startup_file = tmp_ + "/CrashStartupZun.txt";
    options_.resources = [] { return MachineResources{16ull << 30, 100ull << 30}; };
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    RemoveObjectsOfBoth();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The user list the users' processes see: the system's, with this home for the user (or, `listed`
  // false, without the user).
  void WriteUserList(bool listed) { plat::test_support::WriteUserList(root_ + "/passwd", kUser, home_, listed); }

  // Starts `body` in a child as `uid`, seeing the test's user list and temporary folder, its standard
  // error in `err_file`; the child's pid.
  pid_t Start(uid_t uid, const std::string& err_file, const std::function<int()>& body) {
    return plat::test_support::StartAsUser(uid, root_ + "/passwd", tmp_, err_file, body);
  }
  int As(uid_t uid, const std::string& err_file, const std::function<int()>& body) {
    return WaitChild(Start(uid, err_file, body), kBoundMs);
  }

  // The object name `name` has for the user (this process's names are root's).
  static std::string ObjectOfUser(const std::string& name) {
    const std::string ours = plat::ShmObjectName(name);
    const std::string stem = "/" + plat::ShmInstancePrefix() + "u" + std::to_string(::geteuid()) + ".";
    EXPECT_EQ(ours.rfind(stem, 0), 0u) << ours;
    return "/" + plat::ShmInstancePrefix() + "u" + std::to_string(kUser) + "." + ours.substr(stem.size());
  }

  // What the two users made under this test process's instance prefix.
  static void RemoveObjectsOfBoth() {
    const std::string prefix = plat::ShmInstancePrefix();
    DIR* dir = opendir(plat::kShmFolder);
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name.compare(0, prefix.size(), prefix) == 0 &&
          ::lstat((std::string(plat::kShmFolder) + "/" + name).c_str(), &st) == 0 &&
          (st.st_uid == kUser || st.st_uid == kSquatter)) {
        names.push_back(name);
      }
    }
    closedir(dir);
    for (const std::string& n : names) (void)shm_unlink(("/" + n).c_str());
  }

  std::string root_, tmp_, home_;
  MallOptions options_;
};

TEST_F(UnsettledRuntimeFolderTest, TheUsersProgramsRefuseWhileTheNamesAreTakenAndMeetOnceTheyAreFree) {
  const std::string taken = tmp_ + "/tavelin-" + std::to_string(kUser);
  const std::string section = ObjectOfUser(MallNames::Section(0));
  const MallOptions options = options_;
  const std::function<int()> server = [&] { return Server(options); };
  const std::function<int()> client = [&] { return Client(options); };
  struct Home {
    const char* what;
    std::function<void()> make;
  } const homes[] = {
      {"a home of root, 0555",
       [&] {
         WriteUserList(true);
         ASSERT_EQ(::mkdir(home_.c_str(), 0555), 0);
       }},
      {"a home that is missing", [&] { WriteUserList(true); }},
      {"no home in the user list", [&] { WriteUserList(false); }},
  };
  struct Order {
    const char* what;
    const std::function<int()>& first;
    const std::function<int()>& second;
  } const orders[] = {{"the server first", server, client}, {"the client first", client, server}};
  for (const Home& home : homes) {
    for (const Order& order : orders) {
      SCOPED_TRACE(std::string(home.what) + ", " + order.what);
      home.make();
      ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] {
                  const int fd = shm_open(section.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                  return ::mkdir(taken.c_str(), 0777) == 0 && ::chmod(taken.c_str(), 0777) == 0 && fd >= 0 &&
                                 ftruncate(fd, 1 << 20) == 0
                             ? 0
                             : 1;
                }),
                0);
      // While the names are taken, neither program joins: each ends at once, saying why and what to do.
      EXPECT_EQ(As(kUser, root_ + "/first.err", order.first), kNotJoined) << ReadAll(root_ + "/first.err");
      EXPECT_EQ(As(kUser, root_ + "/second.err", order.second), kNotJoined) << ReadAll(root_ + "/second.err");
      const std::string said = ReadAll(root_ + "/first.err");
      EXPECT_NE(said.find("runtime folder " + taken + " belongs to user 65533, not to user 65534"), std::string::npos)
          << said;
      EXPECT_NE(said.find("its programs do not join the exchange until one of these is done"), std::string::npos)
          << said;
      EXPECT_NE(said.find("then start again the programs of this user that stopped with this message"),
                std::string::npos)
          << said;
      EXPECT_TRUE(fs::is_empty(taken)) << "nothing of the user's went into the squatter's folder";

      // The taker gives the names up; the second program starts, then the first, started again: they meet.
      ASSERT_EQ(As(kSquatter, root_ + "/squatter.err",
                   [&] { return ::rmdir(taken.c_str()) == 0 && shm_unlink(section.c_str()) == 0 ? 0 : 1; }),
                0);
      const pid_t second = Start(kUser, root_ + "/second.err", order.second);
      const pid_t first = Start(kUser, root_ + "/first.err", order.first);
      EXPECT_EQ(WaitChild(second, kBoundMs), 0) << ReadAll(root_ + "/second.err");
      EXPECT_EQ(WaitChild(first, kBoundMs), 0) << ReadAll(root_ + "/first.err");

      RemoveObjectsOfBoth();
      std::error_code ec;
      fs::remove_all(taken, ec);
      fs::remove_all(home_, ec);
    }
  }
}

}  // namespace
}  // namespace lw::exchange
