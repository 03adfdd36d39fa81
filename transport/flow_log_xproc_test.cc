// The transports' flow points reach the flow log of a real program: lw-flow-probe joins the exchange,
// whose flags ask for the flow log, and meets an unserved pipe, a refused TCP connection and a mail
// server that refuses the session. Nothing in the program installs a reporter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/mall/mall_layout.h"
#include "exchange/testing/exchange_test_util.h"
#include "gtest/gtest.h"
#include "platform/testing/helper_process.h"
#include "transport/testing/pipe_server_process.h"
#include "transport/base/transport_flow.h"

namespace lw::transport {
namespace {

::testing::Environment* const kFlowLogXprocCleanup =
    ::testing::AddGlobalTestEnvironment(new exchange::testing_util::SegmentCleanup({}));

int LoopbackListener(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

// A mail server that greets every session with a refusal.
class RefusingMailServer {
 public:
  RefusingMailServer() {
    fd_ = LoopbackListener(&port_);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const char refusal[] = "554 no service here\r\n";
      (void)send(c, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
      close(c);
    });
  }
  ~RefusingMailServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string Line(u32 flowPoint, i32 code, i32 kind) {
  return "," + std::to_string(flowPoint) + ",E," + std::to_string(code) + "," + std::to_string(kind) + "\n";
}

class FlowLogOfAProgram : public exchange::testing::BillboardTest {};

TEST_F(FlowLogOfAProgram, PipeTcpAndMailFailuresReachTheFlowLog) {
  auto billboard = Published();
  ASSERT_NE(billboard->mall(), nullptr) << log_;
  // As an operator switches the flow log on for the machine: one open per report.
  __atomic_store_n(reinterpret_cast<u32*>(billboard->mall()->base() + exchange::mall::kFlowFlags),
                   exchange::kFlowFlagLogPerReport, __ATOMIC_RELEASE);

  exchange::testing_util::TempFolder work;
  testing::TempRuntime runtime;
  int closedPort = 0;
  close(LoopbackListener(&closedPort));  // nothing listens there now
  RefusingMailServer mail;

  plat::test_support::HelperProcess probe;
  const char* build = std::getenv("LW_BUILD_DIR");
  ASSERT_TRUE(probe
                  .Start(std::string(build != nullptr ? build : ".") + "/tools/flow_probe/lw-flow-probe",
                         {"--folder=" + work.path(), "--runtime=" + runtime.root(),
                          "--startup=" + options_.startup_file, "--tcp-port=" + std::to_string(closedPort),
                          "--smtp=127.0.0.1:" + std::to_string(mail.port())})
                  .ok());
  std::string line;
  ASSERT_TRUE(probe.ReadLineStartingWith("done", &line, 60000)) << line;
  int status = 0;
  EXPECT_TRUE(probe.WaitExit(&status, 60000));
  exchange::testing::RemoveObjectsOf(probe.pid());

  const std::vector<char> bytes = testing::ReadWholeFile(work.File("FlowLog.txt"));
  const std::string flowLog(bytes.begin(), bytes.end());
  EXPECT_NE(flowLog.find(Line(kFlowPipeNoServer, 0, kFlowKindNoCode)), std::string::npos) << flowLog;
  EXPECT_NE(flowLog.find(Line(kFlowHostConnect, 10061, kFlowKindSocket)), std::string::npos) << flowLog;
  EXPECT_NE(flowLog.find(Line(kFlowSmtpRefused, 554, kFlowKindNoCode)), std::string::npos) << flowLog;
}

}  // namespace
}  // namespace lw::transport
