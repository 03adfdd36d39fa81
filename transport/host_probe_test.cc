/*
 * Tests the host check against a real data-server process, along with spec lookup, pointer
 * validation and the level field of bucket requests. ProbeSpec makes a host from a spec text,
 * probes it once and deletes it, so each probe case starts with a fresh host. Transport limits and
 * the socket opener are shared settings that the probe test changes and then sets back.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport/host_socket.h"
#include "transport/pinned/qorn_lib_bucket_request.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/base/transport_limits.h"
#include "transport/testing/transport_test_access.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using testing::DataServerProcess;

// A loopback port nobody listens on.
int ClosedPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads. After the close
  // nothing listens there, so a connect is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t size = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

// Fails the way internal::OpenSocket does: an error code in wsa and -1 as the descriptor.
int FailingSocket(i32* wsa) {
  *wsa = internal::kWsaNetDown;
  return -1;
}

i32 ProbeSpec(const std::string& spec) {
  QornLibHost* host = QornLibHost::Create(spec.c_str(), 0, nullptr);
  // -1 is none of Probe's codes, so a spec that makes no host cannot pass for a probe result.
  if (!host) return -1;
  const i32 code = host->Probe();
  host->Delete();
  return code;
}

TEST(HostProbeTest, CodesAgainstTheDataServer) {
  const TransportLimits saved = GetTransportLimits();
  TransportLimits quick = saved;
  // The silent server is waited for until this limit runs out, so a short one keeps that case
  // quick.
  quick.hostCheckMs = 300;
  SetTransportLimits(quick);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    i32 code;
  };
  // The numbers are Probe's codes: 0 speaks the protocol, 3 wrong or incomplete answer, 7 no
  // answer in time.
  const std::vector<Case> cases = {
      {"level 3", {"--level", "3"}, 0},
      {"level 2", {"--level", "2"}, 0},
      {"wrong answer", {"--probe-answer", "ABCD"}, 3},
      {"two bytes then close", {"--probe-answer", "QO"}, 3},
      {"silent", {"--probe-answer", "none"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataServerProcess server;
    ASSERT_TRUE(server.Start(c.args));
    EXPECT_EQ(ProbeSpec("host(" + server.Spec() + ")"), c.code);
  }
  // Code 5: the connection is refused, so no probe bytes are sent.
  EXPECT_EQ(ProbeSpec("host(127.0.0.1:" + std::to_string(ClosedPort()) + ")"), 5);
  // Code 2: neither node has a host name, so Probe returns before it opens a socket.
  EXPECT_EQ(ProbeSpec("email(ops@example.org) disk(/tmp/none)"), 2);
  // With the failing opener Probe stops at code 4, before it would connect to the port in the
  // spec.
  testing::SetProbeSocketOpener(&FailingSocket);
  EXPECT_EQ(ProbeSpec("host(127.0.0.1:1)"), 4);
  testing::SetProbeSocketOpener(nullptr);
  SetTransportLimits(saved);
}

// Four kinds of node in one spec show that each finder passes over nodes of other kinds; the
// second spec shows that a missing kind gives null.
TEST(HostProbeTest, FindSpecs) {
  QornLibHost* host = QornLibHost::Create("email(a@b) host(h:1) disk(/q/out) dmeg(/defs)", 0, nullptr);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->FindHostSpec(), nullptr);
  EXPECT_STREQ(host->FindHostSpec()->hostName(), "h");
  ASSERT_NE(host->FindEmailSpec(), nullptr);
  EXPECT_STREQ(host->FindEmailSpec()->email()->recipient, "a@b");
  ASSERT_NE(host->FindDiskSpec(), nullptr);
  EXPECT_EQ(host->FindDiskSpec()->diskPath(), "/q/out");
  EXPECT_NE(host->FindDmegSpec(), nullptr);
  host->Delete();
  QornLibHost* plain = QornLibHost::Create("email(a@b)", 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->FindHostSpec(), nullptr);
  EXPECT_EQ(plain->FindDiskSpec(), nullptr);
  plain->Delete();
}

TEST(HostValidateTest, OnlyLiveMadeOrDirectoryHosts) {
  EXPECT_EQ(QornLibHost::Validate(nullptr), nullptr);
  QornLibHost* made = QornLibHost::Create("host(valid:4201)", 0, nullptr);
  EXPECT_EQ(QornLibHost::Validate(made), made);
  QornLibHost* listed = QornLibHost::FindOrCreate("host(valid-dir:4202)", nullptr);
  EXPECT_EQ(QornLibHost::Validate(listed), listed);
  made->Delete();
  // The pointer is stale here. Validate may be given it because it looks the address up in the
  // registry before it reads the object.
  EXPECT_EQ(QornLibHost::Validate(made), nullptr);  // deleted: looked up, not read
  QornLibHost unregistered;                          // never made through the host calls
  EXPECT_EQ(QornLibHost::Validate(&unregistered), nullptr);
}

// PrepareLevel must leave a level 2 request as it is, and add the field once for level 3 however
// often it is called. The transmit length shows whether anything was added.
TEST(BucketRequestLevelTest, Level3AddsTheFieldOnce) {
  QornLibHost* host = QornLibHost::Create("host(level:4203)", 0, nullptr);
  ASSERT_NE(host, nullptr);
  host->protocolLevel = 2;
  QornLibBucketRequest two(host);
  const i32 before = two.request.GetTxLength();
  two.PrepareLevel();
  EXPECT_EQ(two.request.GetTxLength(), before);
  EXPECT_EQ(two.level3(), 0u);

  host->protocolLevel = 3;
  // A second request is made after the level changes, so nothing carries over from the level 2
  // one.
  QornLibBucketRequest three(host);
  const i32 start = three.request.GetTxLength();
  three.PrepareLevel();
  const i32 once = three.request.GetTxLength();
  EXPECT_GT(once, start);
  EXPECT_EQ(three.level3(), 1u);
  // The repeated call has to leave the length where the first one put it.
  three.PrepareLevel();
  EXPECT_EQ(three.request.GetTxLength(), once);
  host->Delete();
}

}  // namespace
}  // namespace lw::transport
