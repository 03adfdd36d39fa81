// The exchange end to end, every member a real process (tools/exchange_peer): clients and servers
// exchange requests of 200 bytes to 9 MB byte-exact, and a member killed at the worst moment stops no
// other: a server holding a claim, a server streaming a paced reply under the reply mutex, a client
// during its paced reply, a client inside a ring append (holding the ring lock). The servers stop on the
// mall's run control; the spool folder ends empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/mall/mall.h"
#include "exchange/request/side_files.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"
#include "platform/testing/helper_process.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange {
namespace {

using plat::test_support::HelperProcess;

::testing::Environment* const kExchangePeerXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

constexpr u32 kPeerBoundMs = 120000;

std::string PeerPath() {
  const char* build = std::getenv("LW_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/tools/exchange_peer/lw-exchange-peer";
}

class PeerTest : public testing::BillboardTest {
 protected:
  void SetUp() override {
    BillboardTest::SetUp();
    spool_path_ = spool_.path() + "/spool";
    SetExchangeSpoolFolder(spool_path_);
    ASSERT_TRUE(plat::MakePrivateFolder(spool_path_).ok());
    billboard_ = Published();  // keeps the mall open across the members' lives
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
  }
  void TearDown() override {
    for (auto& p : peers_) p->Kill();
    for (pid_t pid : pids_) testing::RemoveObjectsOf(pid);  // what killed members left behind
    peers_.clear();
    billboard_.reset();
    testing_util::SegmentCleanup({}).TearDown();
    SetExchangeSpoolFolder("");
    BillboardTest::TearDown();
  }

  HelperProcess* Start(const std::vector<std::string>& role_args) {
    std::vector<std::string> args = {"--spool=" + spool_path_, "--startup=" + options_.startup_file};
    args.insert(args.end(), role_args.begin(), role_args.end());
    peers_.push_back(std::make_unique<HelperProcess>());
    HelperProcess* p = peers_.back().get();
    EXPECT_TRUE(p->Start(PeerPath(), args).ok());
    pids_.push_back(p->pid());
    std::string line;
    EXPECT_TRUE(p->ReadLineStartingWith("ready ", &line, kPeerBoundMs)) << line;
    return p;
  }

  // "done <ok> <failed>" of a client. A client started with --report-each says "req ok" after every
  // request, so the bound holds for each request rather than for the whole run.
  std::pair<int, int> Done(HelperProcess* client) {
    std::string line;
    for (;;) {
      if (!client->ReadLine(&line, kPeerBoundMs)) return {-1, -1};
      if (line.compare(0, 5, "done ") == 0) break;
      if (line.compare(0, 7, "req ok ") == 0) continue;
      if (failures_.size() < 2000) failures_ += line + "\n";
    }
    int ok = -1, failed = -1;
    std::sscanf(line.c_str(), "done %d %d", &ok, &failed);
    return {ok, failed};
  }

  // Stops the servers through the run control; each says how many it served.
  void StopServers(const std::vector<HelperProcess*>& servers) {
    Mall::WriteTriple(billboard_->mall()->base(), mall::kRunControl, 3);
    for (HelperProcess* s : servers) {
      std::string line;
      EXPECT_TRUE(s->ReadLineStartingWith("stopped ", &line, kPeerBoundMs)) << line;
      int status = -1;
      EXPECT_TRUE(s->WaitExit(&status, kPeerBoundMs));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  // The objects in the shared-memory folder that member `pid` makes for itself (its main thread's).
  static std::vector<std::string> ObjectsOf(pid_t pid) {
    const std::string p = std::to_string(pid);
    std::vector<std::string> out;
    for (const std::string& name : {"Global\\ZunBB_" + p, "Global\\Zun.B" + p + "p" + p + ".evt",
                                    "Global\\Zun.Doorbell." + p + "." + p + ".evt"}) {
      out.push_back(std::string(plat::kShmFolder) + plat::ShmObjectName(name));
    }
    return out;
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  // A side file as a member `pid` would have left it, last written `age_s` seconds ago.
  std::string PlantSideFile(pid_t pid, const char* suffix, i64 age_s) {
    static u32 counter = 0;
    const std::string path = spool_path_ + "/" + SideFileName(static_cast<u32>(pid), static_cast<u32>(pid), ++counter, suffix);
    std::ofstream(path) << "left behind";
    const timespec when[2] = {{time(nullptr) - age_s, 0}, {time(nullptr) - age_s, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
    return path;
  }

  bool SpoolEmpty() {
    std::error_code ec;
    return std::filesystem::is_empty(spool_path_, ec);
  }

  testing_util::TempFolder spool_;
  std::string spool_path_;
  std::unique_ptr<QueryExchangeBillboard> billboard_;
  std::vector<std::unique_ptr<HelperProcess>> peers_;
  std::vector<pid_t> pids_;
  std::string failures_;  // the clients' "fail" lines, shown when a count is wrong
};

TEST_F(PeerTest, AThousandRequestsFromTwoClientsToTwoServersArriveByteExact) {
  // One server writes reply files, the other cannot, so large replies go in paced parts.
  HelperProcess* a = Start({"server"});
  HelperProcess* b = Start({"server", "--no-reply-files"});
  HelperProcess* c1 = Start({"client", "--count=500", "--seed=11", "--report-each"});
  HelperProcess* c2 = Start({"client", "--count=500", "--seed=12", "--report-each"});
  EXPECT_EQ(Done(c1), std::make_pair(500, 0)) << failures_;
  EXPECT_EQ(Done(c2), std::make_pair(500, 0)) << failures_;
  StopServers({a, b});
  EXPECT_TRUE(SpoolEmpty());
}

// A reply announces its forms (a side record inline or in a file, the main record embedded, in a file or
// in parts); the request succeeds only with all of them, else it fails with a reason and its server is
// let go at once. The servers wait for an acknowledgement longer than the test's bound, so a server left
// waiting would show as a client that never finishes.
TEST_F(PeerTest, EveryAnnouncedReplyFormArrivesOrTheRequestFailsAndFreesItsServer) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    std::vector<std::string> client;
    int ok;
    const char* reason;  // of every failed request
  };
  const std::string broken_spool = "--spool=" + spool_path_ + "/missing/parent";
  const std::vector<Case> cases = {
      {"parts with an inline side record", {"--no-reply-files"}, {"--reply=9000000", "--side=3000"}, 2, ""},
      {"parts with a side file", {"--no-reply-files"}, {"--reply=9000000", "--side=6000"}, 2, ""},
      {"paced reply, side file not written", {broken_spool}, {"--reply=700000", "--side=5000"}, 0,
       "The side reply did not come"},
      {"parts, side file not written", {broken_spool}, {"--reply=9000000", "--side=5000"}, 0,
       "The side reply did not come"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> server_args = {"server", "--ack-wait-ms=600000"};
    server_args.insert(server_args.end(), c.server.begin(), c.server.end());
    HelperProcess* server = Start(server_args);
    std::vector<std::string> client_args = {"client", "--count=2", "--seed=61", "--request=200"};
    client_args.insert(client_args.end(), c.client.begin(), c.client.end());
    failures_.clear();
    EXPECT_EQ(Done(Start(client_args)), std::make_pair(c.ok, 2 - c.ok)) << failures_;
    if (c.ok < 2) {
      EXPECT_NE(failures_.find(c.reason), std::string::npos) << failures_;
    }
    // The server is free for the next request.
    EXPECT_EQ(Done(Start({"client", "--count=1", "--seed=62", "--request=200", "--reply=700000", "--side=0"})),
              std::make_pair(1, 0));
    StopServers({server});
    EXPECT_TRUE(SpoolEmpty());
    Mall::WriteTriple(billboard_->mall()->base(), mall::kRunControl, 0);
  }
}

// A killed member leaves its billboard, its events and its spool files; the next member that opens the
// mall, or a serving process when idle, removes them, and never those of a member still running.
TEST_F(PeerTest, WhatKilledMembersLeaveIsSweptAndTheLivingKeepTheirs) {
  HelperProcess* living = Start({"server"});
  HelperProcess* doomed = Start({"server"});
  const pid_t dead = doomed->pid();
  for (const std::string& path : ObjectsOf(dead)) ASSERT_TRUE(Exists(path)) << path;
  doomed->Kill();
  for (const std::string& path : ObjectsOf(dead)) ASSERT_TRUE(Exists(path)) << path;

  // The next member to open the mall.
  auto next = QueryExchangeBillboard::Create();
  next->SetMallOptions(options_);
  next->Publish(0, nullptr, 0, 0);
  ASSERT_NE(next->mall(), nullptr);
  for (const std::string& path : ObjectsOf(dead)) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& path : ObjectsOf(living->pid())) EXPECT_TRUE(Exists(path)) << path;
  next.reset();

  // The living server's idle passes clear the spool of the dead member's files: its request file at once,
  // its reply file once a client can no longer be about to take it. The living server's stay.
  const std::string dead_request = PlantSideFile(dead, ".reqdata", 0);
  const std::string dead_reply_old = PlantSideFile(dead, ".replydata", 3600);
  const std::string dead_reply_new = PlantSideFile(dead, ".replydata", -3600);
  const std::string living_request = PlantSideFile(living->pid(), ".reqdata", 3600);
  plat::test_support::PollUntil([&] { return !Exists(dead_request) && !Exists(dead_reply_old); },
                                std::chrono::milliseconds(kPeerBoundMs), std::chrono::milliseconds(20));
  EXPECT_FALSE(Exists(dead_request));
  EXPECT_FALSE(Exists(dead_reply_old));
  EXPECT_TRUE(Exists(dead_reply_new));
  EXPECT_TRUE(Exists(living_request));
  unlink(dead_reply_new.c_str());
  unlink(living_request.c_str());
  StopServers({living});
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(PeerTest, AServerKilledHoldingAClaimIsReplacedByTheOther) {
  HelperProcess* hanging = Start({"server", "--hang-after-claim"});
  HelperProcess* client = Start({"client", "--count=20", "--seed=21", "--mix=small"});
  std::string line;
  ASSERT_TRUE(hanging->ReadLineStartingWith("claimed ", &line, kPeerBoundMs));
  HelperProcess* other = Start({"server"});
  hanging->Kill();
  EXPECT_EQ(Done(client), std::make_pair(20, 0));  // the claimed one was put back and answered
  StopServers({other});
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(PeerTest, AServerKilledWhileStreamingLeavesTheReplyMutexToTheOther) {
  HelperProcess* streaming = Start({"server", "--no-reply-files", "--stall-after-part=0"});
  // The first request's reply goes in parts; the server stops after part 0 holding the mutex.
  HelperProcess* client = Start({"client", "--count=1", "--seed=31", "--request=200", "--reply=9000000",
                                 "--part-wait-ms=1500"});
  std::string line;
  ASSERT_TRUE(streaming->ReadLineStartingWith("part 0/3", &line, kPeerBoundMs));
  streaming->Kill();
  // The client sees its server gone between parts and puts the request back; the other server answers
  // it, its paced reply taking the abandoned mutex.
  HelperProcess* other = Start({"server", "--no-reply-files"});
  EXPECT_EQ(Done(client), std::make_pair(1, 0)) << failures_;
  HelperProcess* next = Start({"client", "--count=3", "--seed=32", "--request=200", "--reply=700000"});
  EXPECT_EQ(Done(next), std::make_pair(3, 0));
  EXPECT_TRUE(other->ReadLineStartingWith("abandoned", &line, kPeerBoundMs));
  StopServers({other});
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(PeerTest, AClientKilledDuringAPacedReplyFreesItsServerWithinASecond) {
  HelperProcess* server = Start({"server", "--no-reply-files"});
  HelperProcess* doomed = Start({"client", "--count=1", "--seed=41", "--request=200", "--reply=9000000"});
  std::string line;
  ASSERT_TRUE(server->ReadLineStartingWith("part 0/3", &line, kPeerBoundMs));
  doomed->Kill();
  const u64 killed = plat::MonotonicNs();
  ASSERT_TRUE(server->ReadLineStartingWith("reply-stopped", &line, kPeerBoundMs));
  EXPECT_LT(plat::MonotonicNs() - killed, 1000000000ull);
  // The mutex is free: the next paced reply goes through.
  HelperProcess* next = Start({"client", "--count=2", "--seed=42", "--request=200", "--reply=9000000"});
  EXPECT_EQ(Done(next), std::make_pair(2, 0));
  StopServers({server});
  EXPECT_TRUE(SpoolEmpty());
}

// A client whose deadline passes while a server holds its claim gives the request up there and then, and
// lives on without reading: the server, about to post a paced reply nobody will read, lets it go with the
// reply mutex, and the next client's paced replies are served at once. The servers wait for an
// acknowledgement far longer than that client's deadline, so a server left holding the reply road (or
// the mutex) shows as the next client's requests expiring.
TEST_F(PeerTest, AClientThatGivesUpWhileItsRequestIsClaimedFreesTheReplyRoadAtOnce) {
  HelperProcess* holding = Start({"server", "--no-reply-files", "--hold-first-claim", "--ack-wait-ms=60000"});
  HelperProcess* gone = Start({"client", "--count=1", "--seed=71", "--request=200", "--reply=700000",
                               "--deadline-s=1", "--stay"});
  std::string line;
  ASSERT_TRUE(holding->ReadLineStartingWith("claimed ", &line, kPeerBoundMs));
  EXPECT_EQ(Done(gone), std::make_pair(0, 1));
  EXPECT_NE(failures_.find("The request expired"), std::string::npos) << failures_;
  kill(holding->pid(), SIGUSR1);  // it goes on to reply
  HelperProcess* other = Start({"server", "--no-reply-files", "--ack-wait-ms=60000"});
  // A single paced reply, and one in paced parts; the deadline only bounds a failure.
  for (const char* reply : {"--reply=700000", "--reply=9000000"}) {
    failures_.clear();
    EXPECT_EQ(Done(Start({"client", "--count=2", "--seed=72", "--request=200", reply, "--deadline-s=20"})),
              std::make_pair(2, 0))
        << failures_;
  }
  EXPECT_TRUE(holding->ReadLineStartingWith("reply-stopped", &line, kPeerBoundMs));
  StopServers({holding, other});
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(PeerTest, AClientKilledInsideARingAppendStopsNobody) {
  HelperProcess* server = Start({"server"});
  HelperProcess* dying = Start({"client", "--count=1", "--seed=51", "--die-in-append"});
  int status = 0;
  ASSERT_TRUE(dying->WaitExit(&status, kPeerBoundMs));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The worst order: the server's passes, not the next append, find the dead owner's lock first. Once
  // the lock is free again, whoever freed it has mended the half-written request.
  Ring requests = billboard_->mall()->RequestRing();
  plat::test_support::PollUntil([&] { return requests.LockOwnerThread() == 0; }, std::chrono::milliseconds(kPeerBoundMs),
                                std::chrono::milliseconds(5));
  ASSERT_EQ(requests.LockOwnerThread(), 0u);
  EXPECT_EQ(requests.CompletePos(), requests.WritePos());
  HelperProcess* client = Start({"client", "--count=30", "--seed=52", "--mix=small"});
  EXPECT_EQ(Done(client), std::make_pair(30, 0));
  StopServers({server});
}

// A till that puts a short deadline on its large queries gives up on many of them while they are
// served: one long-lived client cancels each of its hundred requests for replies of 4 to 12 MB (each a
// reply file) 150 ms after sending it, against three servers that work 100, 150 and 300 ms on each
// before they reply, so that the give-ups fall before, while and after the replies are written. The
// spool never holds more than the files the servers are writing or the client is about to take, and
// nothing is left once the members have ended. The figures go to the test's output.
TEST_F(PeerTest, ALongLivedClientThatGivesUpOnLargeRepliesLeavesNoGrowthInTheSpool) {
  std::vector<HelperProcess*> servers;
  for (const char* work : {"--reply-after-ms=100", "--reply-after-ms=150", "--reply-after-ms=300"}) {
    servers.push_back(Start({"server", work}));
  }
  HelperProcess* client =
      Start({"client", "--count=100", "--seed=81", "--mix=files", "--cancel-after-ms=150", "--report-each"});
  size_t peak_files = 0;
  u64 peak_bytes = 0;
  int ok = 0, cancelled = 0, other = 0;
  bool done = false;
  const u64 until = plat::MonotonicNs() + static_cast<u64>(kPeerBoundMs) * 1000000ull;
  while (!done && plat::MonotonicNs() < until) {
    size_t files = 0;
    u64 bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(spool_path_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++files;
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      if (!size_ec) bytes += size;
    }
    peak_files = std::max(peak_files, files);
    peak_bytes = std::max(peak_bytes, bytes);
    std::string line;
    if (!client->ReadLine(&line, 5)) continue;
    if (line.compare(0, 5, "done ") == 0) {
      done = true;
    } else if (line.compare(0, 7, "req ok ") == 0) {
      ++ok;
    } else if (line.find("The request was cancelled") != std::string::npos) {
      ++cancelled;
    } else {
      ++other;
      if (failures_.size() < 2000) failures_ += line + "\n";
    }
  }
  ASSERT_TRUE(done) << "the client did not finish";
  int status = -1;
  EXPECT_TRUE(client->WaitExit(&status, kPeerBoundMs));
  StopServers(servers);
  const bool emptied = plat::test_support::PollUntil([&] { return SpoolEmpty(); }, std::chrono::milliseconds(5000));
  std::printf("spool soak: %d replies taken, %d given up, %d other; peak %zu files, %" PRIu64
              " bytes; %s after the members ended\n",
              ok, cancelled, other, peak_files, peak_bytes, emptied ? "nothing left" : "files left");
  EXPECT_EQ(ok + cancelled, 100) << failures_;
  EXPECT_GT(cancelled, 0) << "no request was given up: the run shows nothing";
  // A body and a side file for each server at most: what is being written or about to be taken.
  EXPECT_LE(peak_files, 2 * servers.size());
  EXPECT_TRUE(emptied);
}

}  // namespace
}  // namespace lw::exchange
