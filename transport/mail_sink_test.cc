#include "transport/mail_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "transport/client_transact.h"
#include "transport/host_spec.h"
#include "transport/host_transport.h"
#include "transport/base/transport_flow.h"
#include "transport/mail/smtp_client.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/grid_namespace.h"
#include "transport/mail/testing/mail_test_access.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lw_mail_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mail-server fixture (Debian's aiosmtpd under Debian's python3) as a child process: it prints its
// port, stores each message it takes in the folder (or, in a mode, notes what it saw there), and ends
// when its standard input closes.
class MailServerProcess {
 public:
  explicit MailServerProcess(const std::string& folder, int port = 0, const char* mode = "",
                             const std::string& modeArgument = "") {
    const std::string portText = std::to_string(port);
    const std::string script = SMTP_FIXTURE;
    const char* argv[] = {"python3", script.c_str(), folder.c_str(), portText.c_str(), mode,
                          modeArgument.empty() ? nullptr : modeArgument.c_str(), nullptr};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv("/usr/bin/python3", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      char c[64];
      const ssize_t n = read(out[0], c, sizeof(c));
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~MailServerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    if (plat::test_support::PollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(10))) {
      return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Gives the fixture a line on its standard input.
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The stored message number n, waited for (the fixture writes it after taking it).
std::string StoredMessage(const std::string& folder, int n) {
  const std::string path = folder + "/" + std::to_string(n) + ".eml";
  plat::test_support::PollUntil([&] { return fs::exists(path); }, std::chrono::seconds(60), std::chrono::milliseconds(10));
  return ReadFile(path);
}

TEST(MailSinkTest, RealServerStoresTheMessageAsSent) {
  TempDir dir;
  MailServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0);

  CJovSmtp mail;
  ASSERT_TRUE(mail.Connect(server.server().c_str()));
  ASSERT_TRUE(mail.SetSender("s@x.org"));
  ASSERT_TRUE(mail.AddTo("a@x.org"));
  ASSERT_TRUE(mail.AddCc("c@x.org", "N"));
  ASSERT_TRUE(mail.AddBcc("b@x.org"));
  ASSERT_TRUE(mail.SetSubject("report"));
  mail.SetBody(".\n.x\nbare\nlast");
  EXPECT_TRUE(mail.Send());
  EXPECT_TRUE(mail.Disconnect());

  const std::string stored = StoredMessage(dir.path(), 1);
  const size_t blank = stored.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos) << stored;
  const std::string head = stored.substr(0, blank + 2);
  const std::string body = stored.substr(blank + 4);
  EXPECT_NE(head.find("X-Envelope-From: s@x.org\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Envelope-To: a@x.org\r\nX-Envelope-To: c@x.org\r\nX-Envelope-To: b@x.org\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nTo: <a@x.org>\r\nCc: N<c@x.org>\r\nSubject: report\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\nContent-type: text/html; charset=iso-8859-1\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Bcc"), std::string::npos);
  EXPECT_EQ(head.find("b@x.org>"), std::string::npos);
  EXPECT_EQ(body, ".\r\n.x\r\nbare\r\nlast\r\n");
}

// A server name alone goes to the "mail" service's port, 25: tried in a network namespace of the test's
// own, where the fixture may take that port.
TEST(MailSinkTest, PlainServerNameUsesTheMailPort) {
  if (testing::RunCurrentTestInGridNamespace()) return;
  TempDir dir;
  MailServerProcess server(dir.path(), 25);
  ASSERT_EQ(server.port(), 25);
  HostSpec node;
  node.Parse("email(r@x.org)");
  ASSERT_TRUE(SetEmailSender(node.email(), "queue@x.org"));
  ASSERT_TRUE(SetEmailServer(node.email(), "127.0.0.1"));
  EXPECT_EQ(SendHostEmail(node), 1);
  EXPECT_NE(StoredMessage(dir.path(), 1).find("X-Envelope-To: r@x.org\r\n"), std::string::npos);
}

TEST(MailSinkTest, SinkAndHostRoadEachDeliverOne) {
  TempDir dir;
  MailServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0);

  HostSpec node;
  node.Parse("email(r@x.org)");
  ASSERT_NE(node.email(), nullptr);
  EXPECT_EQ(SendHostEmail(node), 0);  // no mail server: nothing is tried
  ASSERT_TRUE(SetEmailSender(node.email(), "queue@x.org"));
  ASSERT_TRUE(SetEmailServer(node.email(), server.server()));
  EXPECT_FALSE(SetEmailSender(node.email(), "q@x\r\nRCPT TO: <y>"));
  EXPECT_FALSE(SetEmailServer(node.email(), std::string(200, 'h')));
  EXPECT_EQ(SendHostEmail(node), 1);
  EXPECT_NE(StoredMessage(dir.path(), 1).find("X-Envelope-To: r@x.org\r\n"), std::string::npos);

  RegisterHostTransport();
  QornLibHost* host = QornLibHost::Create("email(road@x.org)", 0, nullptr);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(SetEmailSender(host->spec().email(), "queue@x.org"));
  ASSERT_TRUE(SetEmailServer(host->spec().email(), server.server()));
  records::QornLibClient client;
  client.StartRecord("MAIL");
  client.AddLong(1, 7);
  client.SetHost(host);
  records::QornLibErrorBlock status;
  EXPECT_EQ(Transact(&client, &status, nullptr), 1);
  EXPECT_NE(StoredMessage(dir.path(), 2).find("X-Envelope-To: road@x.org\r\n"), std::string::npos);
  host->Delete();
}

std::vector<std::pair<u32, i32>> g_mailFlows;

// A server out of step says "250" as soon as it holds message text and "554" once the end mark came.
// The message leaves with its end mark in one buffer, so a small one reaches it whole (no "250" between)
// and is refused; a large one meets the early "250" while still on its way: the send fails and the
// message is left unfinished, so the server never takes it.
TEST(MailSinkTest, AnAnswerBeforeTheEndOfTheMessageIsNeverTakenForSuccess) {
  struct Case {
    const char* name;
    size_t bodyBytes;
    bool whole;  // the end mark reached the server
  };
  // The large body is more than the loopback's socket buffers hold together (up to 4 MiB to send and
  // 32 MiB to receive here): a smaller one can be taken whole by the kernel before a slow server reads a
  // byte, and its early "250" then follows the end mark, where no client can tell it from the answer.
  const Case cases[] = {{"small", 40, true}, {"64 MiB", 64u << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MailServerProcess server(dir.path(), 0, "early-answer");
    ASSERT_GT(server.port(), 0);
    g_mailFlows.clear();
    const FlowReporter previous =
        SetFlowReporter([](u32 point, i32 code, i32) { g_mailFlows.emplace_back(point, code); });
    std::string body;
    body.reserve(c.bodyBytes);
    while (body.size() < c.bodyBytes) body += "line of the message body\n";
    CJovSmtp mail;
    ASSERT_TRUE(mail.Connect(server.server().c_str()));
    ASSERT_TRUE(mail.SetSender("s@x.org"));
    ASSERT_TRUE(mail.AddTo("a@x.org"));
    mail.SetBody(body);
    EXPECT_FALSE(mail.Send());
    mail.Disconnect();
    SetFlowReporter(previous);

    const std::string events = dir.path() + "/events";
    std::string seen;
    ASSERT_TRUE(plat::test_support::PollUntil(
        [&] {
          seen = ReadFile(events);
          return seen.find("end ") != std::string::npos || seen.find("cut") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10)))
        << seen;
    if (c.whole) {
      EXPECT_EQ(seen.find("early"), std::string::npos) << seen;
      EXPECT_NE(seen.find("end "), std::string::npos) << seen;
      EXPECT_NE(std::find(g_mailFlows.begin(), g_mailFlows.end(), std::make_pair(kFlowSmtpRefused, 554)),
                g_mailFlows.end());
    } else {
      EXPECT_NE(seen.find("early"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("end "), std::string::npos) << seen;
      EXPECT_NE(std::find(g_mailFlows.begin(), g_mailFlows.end(), std::make_pair(kFlowSmtpEarlyAnswer, 0)),
                g_mailFlows.end());
    }
    EXPECT_FALSE(mail.IsConnected());
  }
}

// A body of lines "line of the message body" of at least `bytes`, and the same with the CRLF line ends
// it travels with.
void LargeBody(size_t bytes, std::string* body, std::string* sent) {
  const std::string line = "line of the message body";
  body->clear();
  sent->clear();
  while (body->size() < bytes) {
    *body += line + "\n";
    *sent += line + "\r\n";
  }
}

// The loopback connection to `port` as the kernel shows it: bytes the client's socket holds that the
// server's has not acknowledged, and bytes the server's socket holds that the server has not read.
bool LoopbackQueues(int port, u64* clientUnacked, u64* serverUnread) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  bool client = false, server = false;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %x:%x", &localPort, &remotePort, &state, &tx, &rx) != 5 ||
        state != 1 /* established */) {
      continue;
    }
    if (static_cast<int>(remotePort) == port) {
      *clientUnacked = tx;
      client = true;
    } else if (static_cast<int>(localPort) == port) {
      *serverUnread = rx;
      server = true;
    }
  }
  return client && server;
}

// A server with a small receive buffer says "250" when it has read most of a large message, and then
// reads no more; the client has handed the whole message, end mark and all, to its socket by then, so
// only the bytes the server has not acknowledged show that the "250" is no answer to the end mark. The
// send fails, and the connection is closed in order: once the server reads on, the rest of the message
// still reaches it (nothing dropped, no reset).
TEST(MailSinkTest, AnAnswerWhileMessageBytesAreUnacknowledgedFailsTheSend) {
  for (const size_t bodyBytes : {size_t{4} << 20, size_t{16} << 20}) {
    SCOPED_TRACE(bodyBytes);
    std::string body, onTheWire;
    LargeBody(bodyBytes, &body, &onTheWire);
    CJovSmtp mail;
    testing::SetSmtpClock(&mail, [] { return std::time_t{1393924500}; });
    ASSERT_TRUE(mail.SetSender("s@x.org"));
    ASSERT_TRUE(mail.AddTo("a@x.org"));
    mail.SetBody(body);
    const size_t total = mail.FormatHeader().size() + onTheWire.size() + 5;  // header, body, end mark
    // Left unread by the server: more than its receive buffer takes, so part stays queued at the client.
    constexpr size_t kUnread = 256 << 10;
    TempDir dir;
    MailServerProcess server(dir.path(), 0, "early-pause", std::to_string(total - kUnread));
    ASSERT_GT(server.port(), 0);
    ASSERT_TRUE(mail.Connect(server.server().c_str()));

    static std::mutex flowsLock;
    static std::vector<u32> flows;
    flows.clear();
    const FlowReporter previous = SetFlowReporter([](u32 point, i32, i32) {
      std::lock_guard<std::mutex> lock(flowsLock);
      flows.push_back(point);
    });
    bool sent = true;
    std::thread client([&] { sent = mail.Send(); });
    // The server answers only once the whole message is in the client's socket: what the server read,
    // what its socket holds and what the client's socket holds unacknowledged make up the message.
    const std::string events = dir.path() + "/events";
    u64 clientUnacked = 0, serverUnread = 0;
    const bool handed = plat::test_support::PollUntil(
        [&] {
          return ReadFile(events).find("paused") != std::string::npos &&
                 LoopbackQueues(server.port(), &clientUnacked, &serverUnread) &&
                 total - kUnread + serverUnread + clientUnacked == total;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(5));
    EXPECT_TRUE(handed) << "unacknowledged " << clientUnacked << ", unread " << serverUnread;
    EXPECT_GT(clientUnacked, 0u);
    server.Say("answer");
    client.join();
    SetFlowReporter(previous);
    EXPECT_FALSE(sent);
    EXPECT_NE(std::find(flows.begin(), flows.end(), kFlowSmtpEarlyAnswer), flows.end());
    EXPECT_FALSE(mail.IsConnected());

    server.Say("resume");
    std::string seen;
    EXPECT_TRUE(plat::test_support::PollUntil(
        [&] {
          seen = ReadFile(events);
          return seen.find("end ") != std::string::npos || seen.find("cut") != std::string::npos ||
                 seen.find("reset") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10)));
    EXPECT_NE(seen.find("end " + std::to_string(total - 5) + "\n"), std::string::npos) << seen;
  }
}

// A server in step answers a large message once it holds all of it: the wait for the acknowledgements
// costs it nothing.
TEST(MailSinkTest, ALargeMessageToAServerInStepIsSent) {
  TempDir dir;
  MailServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0);
  std::string body, sent;
  LargeBody(size_t{4} << 20, &body, &sent);
  CJovSmtp mail;
  ASSERT_TRUE(mail.Connect(server.server().c_str()));
  ASSERT_TRUE(mail.SetSender("s@x.org"));
  ASSERT_TRUE(mail.AddTo("a@x.org"));
  mail.SetBody(body);
  EXPECT_TRUE(mail.Send());
  EXPECT_TRUE(mail.Disconnect());
  const std::string stored = StoredMessage(dir.path(), 1);
  const size_t blank = stored.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_TRUE(stored.substr(blank + 4) == sent + "\r\n");
}

TEST(MailSinkTest, EmptyRecipientIsRefusedAfterConnecting) {
  TempDir dir;
  MailServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0);
  std::string console;
  struct RestoreConsole {
    SmtpConsole previous;
    ~RestoreConsole() { SetSmtpConsole(previous); }
  } restore{SetSmtpConsole([&console](std::string_view t) { console.append(t); })};
  HostSpec node;
  node.Parse("email()");
  ASSERT_NE(node.email(), nullptr) << "an empty e-mail item still makes a part, with no recipient";
  ASSERT_TRUE(SetEmailSender(node.email(), "queue@x.org"));
  ASSERT_TRUE(SetEmailServer(node.email(), server.server()));
  EXPECT_EQ(SendHostEmail(node), 0);
  EXPECT_EQ(console, "Please add a message recipient!\r\nFailed to format message header\r\n");
}

TEST(DiskSinkTest, AppendsWholeRequests) {
  TempDir dir;
  const std::string path = dir.path() + "/out.dat";
  const std::string one("first\0record", 12), two = "second";
  EXPECT_EQ(AppendRequestToDisk(path, reinterpret_cast<const u8*>(one.data()), static_cast<i64>(one.size())), 1);
  EXPECT_EQ(AppendRequestToDisk(path, reinterpret_cast<const u8*>(two.data()), static_cast<i64>(two.size())), 1);
  EXPECT_EQ(ReadFile(path), one + two);
  EXPECT_EQ(AppendRequestToDisk(path, reinterpret_cast<const u8*>(two.data()), 0), 0);
  EXPECT_EQ(AppendRequestToDisk("", reinterpret_cast<const u8*>(two.data()), 3), 0);
  EXPECT_EQ(AppendRequestToDisk(dir.path(), reinterpret_cast<const u8*>(two.data()), 3), 0);  // a folder
  EXPECT_EQ(AppendRequestToDisk(dir.path() + "/missing/x", reinterpret_cast<const u8*>(two.data()), 3), 0);
  EXPECT_EQ(ReadFile(path), one + two);
}

TEST(DiskSinkTest, TwoProcessesAppendingKeepRecordsWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/shared.dat";
  constexpr int kRecords = 1000;
  constexpr size_t kSize = 512;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      const std::string record(kSize, static_cast<char>('A' + c));
      int failures = 0;
      for (int i = 0; i < kRecords; ++i) {
        failures += AppendRequestToDisk(path, reinterpret_cast<const u8*>(record.data()), kSize) == 1 ? 0 : 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string all = ReadFile(path);
  ASSERT_EQ(all.size(), 2 * kRecords * kSize);
  int counts[2] = {0, 0};
  for (size_t at = 0; at < all.size(); at += kSize) {
    const std::string record = all.substr(at, kSize);
    ASSERT_EQ(record, std::string(kSize, record[0])) << "at " << at;
    ++counts[record[0] - 'A'];
  }
  EXPECT_EQ(counts[0], kRecords);
  EXPECT_EQ(counts[1], kRecords);
}

TEST(DiskSinkTest, HostDiskRoadAppendsTheRequest) {
  TempDir dir;
  const std::string path = dir.path() + "/queue.dat";
  RegisterHostTransport();
  QornLibHost* host = QornLibHost::Create(("disk(" + path + ")").c_str(), 0, nullptr);
  ASSERT_NE(host, nullptr);
  for (int i = 0; i < 2; ++i) {
    records::QornLibClient client;
    client.StartRecord("DISK");
    client.AddLong(1, 40 + i);
    client.SetHost(host);
    records::QornLibErrorBlock status;
    EXPECT_EQ(Transact(&client, &status, nullptr), 1);
  }
  host->Delete();
  const std::string stored = ReadFile(path);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.size() % 2, 0u);
  EXPECT_NE(stored.substr(0, stored.size() / 2), stored.substr(stored.size() / 2));
}

}  // namespace
}  // namespace lw::transport
