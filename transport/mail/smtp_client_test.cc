/*
 * Drives CJovSmtp over a loopback connection against a scripted server thread, and checks the
 * reply reader and the body stuffing without a socket. A test gives the peer a greeting and a
 * script, fills and connects a client, sends, then compares the recorded bytes and the returned
 * results. The client has to disconnect or give up before the transcript is read: reading it joins
 * the peer's thread, which otherwise ends only after five seconds without input. Console texts and
 * flow codes pass through hooks shared by the process, so tests that replace one put the previous
 * one back.
 */
#include "transport/mail/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "transport/mail/smtp_reply.h"
#include "transport/base/transport_flow.h"
#include "transport/mail/testing/mail_test_access.h"

namespace lw::transport {
namespace {

// A scripted mail server on a loopback port: sends the greeting, then answers each command line (and the
// message after a 354) with what the script gives; records every byte it received.
class ScriptedPeer {
 public:
  // Returns the reply to one received command (or message); "" closes the connection; "-" stays silent;
  // a leading '~' sends the rest late.
  using Script = std::function<std::string(const std::string& received)>;

  // Port 0 lets the kernel pick a free port, which getsockname reads back for server(). Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns; the
  // connection queues until Run accepts it.
  ScriptedPeer(std::string greeting, Script script) : greeting_(std::move(greeting)), script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t size = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes first because Run still polls and accepts on the listener. A peer nobody
  // connects to holds this up for the five seconds of that poll.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Valid after the client is done (joins the peer).
  const std::string& Transcript() {
    // The join also orders the peer's writes before this read, so transcript_ needs no lock. A
    // later call finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return transcript_;
  }

 private:
  // Serves one connection: each round sends the pending reply, gathers one command or message, and
  // asks the script for the next reply.
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string input;
    bool inData = false;
    std::string reply = greeting_;
    for (;;) {
      if (reply.empty()) break;
      if (reply[0] == '~') {
        // A late reply; a client that talks before it is caught here.
        pollfd early{fd, POLLIN, 0};
        // Input or a hang-up within 300 ms marks the transcript; the bytes themselves stay in the
        // socket and are recorded after the mark by the read below.
        if (poll(&early, 1, 300) == 1) transcript_ += "EARLY";
        reply.erase(0, 1);
      }
      // After "-" the peer still waits for input, so the client meets silence on an open
      // connection, not a close.
      if (reply != "-") send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // After an accepted DATA the unit is the whole message up to its end mark, so the line ends
      // inside it do not split it.
      const std::string end = inData ? "\r\n.\r\n" : "\r\n";
      size_t at;
      bool closed = false;
      while ((at = input.find(end)) == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        char buffer[4096];
        if (poll(&q, 1, 5000) != 1) { closed = true; break; }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) { closed = true; break; }
        // Bytes are recorded before they are cut into commands, so an unfinished command or
        // message shows in the transcript too.
        transcript_.append(buffer, static_cast<size_t>(n));
        input.append(buffer, static_cast<size_t>(n));
      }
      if (closed) break;
      // `at` is where the terminator starts: for "QUIT\r\n" it is 4, and adding 2 takes all six
      // bytes. Anything behind them stays in `input` for the next round.
      const std::string received = input.substr(0, at + end.size());
      input.erase(0, at + end.size());
      reply = script_(received);
      // Holds for one unit only: the message is not "DATA\r\n", so the round after it reads lines
      // again.
      inData = received == "DATA\r\n" && reply.rfind("354", 0) == 0;
    }
    close(fd);
  }

  std::string greeting_;
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::string transcript_;
  std::thread thread_;
};

// Answers as a willing server does; `refuse` gives the reply for commands starting with a given text.
std::string Willing(const std::string& received) {
  // A message is answered by the last line: it starts with "DATE", which does not match "DATA"
  // here.
  if (received.rfind("DATA", 0) == 0) return "354 go ahead\r\n";
  if (received.rfind("QUIT", 0) == 0) return "221 bye\r\n";
  return "250 ok\r\n";
}

// The installed sink points at this object, so the destructor must put the previous sink back
// before `text` goes away.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = SetSmtpConsole([this](std::string_view t) { text.append(t); });
  }
  ~ConsoleCapture() { SetSmtpConsole(previous_); }
  std::string text;

 private:
  SmtpConsole previous_;
};

constexpr std::time_t kFixedClock = 1393924500;  // Tue, 04 Mar 2014 09:15:00 UTC

// The ASSERT macros return from the function they stand in, so a failure here ends Fill but not
// the test that called it. The body covers a lone dot, a leading dot, a bare LF, a CRLF and a last
// line without an end.
void Fill(CJovSmtp* mail) {
  testing::SetSmtpClock(mail, [] { return kFixedClock; });
  ASSERT_TRUE(mail->SetSender("s@x.org"));
  ASSERT_TRUE(mail->AddTo("a@x.org"));
  ASSERT_TRUE(mail->AddCc("c@x.org", "N"));
  ASSERT_TRUE(mail->AddBcc("b@x.org"));
  ASSERT_TRUE(mail->SetSubject("hello"));
  mail->SetBody(".\n.x\nbare\r\nend");
}

// What FormatHeader gives for Fill's message: no FROM line, since none was set, and no trace of
// the Bcc recipient.
const char kHeader[] =
    "DATE: Tue, 04 Mar 2014 09:15:00 AM\r\n"
    "To: <a@x.org>\r\n"
    "Cc: N<c@x.org>\r\n"
    "Subject: hello\r\n"
    "MIME-Version: 1.0\r\nContent-type: text/html; charset=iso-8859-1\r\n\r\n";

TEST(SmtpClientTest, WholeExchangeIsExact) {
  // Both the greeting and the HELO reply span several lines. A client that stopped at the first
  // line would take the leftovers as answers to its next commands, and the exchange would slip out
  // of step.
  ScriptedPeer peer("220-fixture\r\n220 ready\r\n", [](const std::string& r) {
    if (r.rfind("HELO", 0) == 0) return std::string("250-fixture\r\n250-more\r\n250 ok\r\n");
    return Willing(r);
  });
  CJovSmtp mail;
  Fill(&mail);
  ASSERT_TRUE(mail.Connect(peer.server().c_str()));
  EXPECT_TRUE(mail.Send());
  EXPECT_TRUE(mail.Disconnect());
  const std::string expected = std::string("HELO ") + mail.GetLocalHostName() +
                               "\r\n"
                               "MAIL FROM: <s@x.org>\r\n"
                               "RCPT TO: <a@x.org>\r\n"
                               "RCPT TO: <c@x.org>\r\n"
                               "RCPT TO: <b@x.org>\r\n"
                               "DATA\r\n" +
                               kHeader +
                               "..\r\n"
                               "..x\r\n"
                               "bare\r\n"
                               "end\r\n.\r\n"
                               "QUIT\r\n";
  EXPECT_EQ(peer.Transcript(), expected);
}

TEST(SmtpClientTest, RefusalsAndBrokenPeers) {
  struct Case {
    const char* name;
    std::string greeting;
    std::function<std::string(const std::string&)> script;
    bool connects;
    bool sent;
    std::vector<std::string> inTranscript;
    std::vector<std::string> notInTranscript;
  };
  // The first line is far beyond the 4096 bytes the reader keeps, so this passes only if the rest
  // is drained and the "250 ok" behind it is found.
  const std::string longLine = "250-" + std::string(1 << 20, 'x') + "\r\n250 ok\r\n";
  std::vector<Case> cases = {
      {"553 on MAIL", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("MAIL", 0) == 0 ? std::string("553 no\r\n") : Willing(r); }, true,
       false, {"RSET\r\n"}, {"RCPT", "DATA"}},
      {"550 on one RCPT", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("RCPT TO: <c@", 0) == 0 ? std::string("550 no\r\n") : Willing(r); },
       true, true, {"RCPT TO: <b@x.org>\r\n", "end\r\n.\r\n"}, {"RSET"}},
      {"550 on every RCPT", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("RCPT", 0) == 0 ? std::string("550 no\r\n") : Willing(r); }, true,
       false, {"RSET\r\n"}, {"DATA"}},
      {"554 on DATA", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("DATA", 0) == 0 ? std::string("554 no\r\n") : Willing(r); }, true,
       false, {"RSET\r\n"}, {"Subject"}},
      {"554 after the message", "220 hi\r\n",
       [](const std::string& r) { return r.find("\r\n.\r\n") != std::string::npos ? std::string("554 no\r\n") : Willing(r); },
       true, false, {"RSET\r\n"}, {}},
      // An early "250" in the packet of the 354 is no answer to the end of the message: the server is out
      // of step, and the message is not sent at all.
      {"early 250 then 554 after the message", "220 hi\r\n",
       [](const std::string& r) {
         if (r.rfind("DATA", 0) == 0) return std::string("354 go ahead\r\n250 early\r\n");
         return r.find("\r\n.\r\n") != std::string::npos ? std::string("554 no\r\n") : Willing(r);
       },
       true, false, {"DATA\r\n"}, {"Subject", "\r\n.\r\n", "RSET"}},
      {"421 greeting", "421 busy\r\n", Willing, false, false, {}, {"HELO"}},
      {"delayed greeting", "~220 hi\r\n", Willing, true, true, {"HELO"}, {"EARLY"}},
      {"silent greeting", "-", Willing, false, false, {}, {"HELO"}},
      {"close in DATA", "220 hi\r\n",
       [](const std::string& r) { return r.find("\r\n.\r\n") != std::string::npos ? std::string() : Willing(r); }, true,
       false, {"end\r\n.\r\n"}, {}},
      {"silence after MAIL", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("MAIL", 0) == 0 ? std::string("-") : Willing(r); }, true, false, {},
       {"RCPT"}},
      {"1 MB reply line", "220 hi\r\n",
       [longLine](const std::string& r) { return r.rfind("MAIL", 0) == 0 ? longLine : Willing(r); }, true, true,
       {"end\r\n.\r\n"}, {}},
      {"garbage reply", "220 hi\r\n",
       [](const std::string& r) { return r.rfind("MAIL", 0) == 0 ? std::string("hello\r\n") : Willing(r); }, true,
       false, {}, {"RCPT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.greeting, c.script);
    CJovSmtp mail;
    // Connect, reply and data-end waits in milliseconds. They are shorter than the peer's five
    // seconds, so in the silent cases the client gives up first, yet long enough for the greeting
    // that comes 300 ms late.
    testing::SetSmtpWaits(&mail, {2000, 1000, 1000});
    Fill(&mail);
    const bool connected = mail.Connect(peer.server().c_str());
    EXPECT_EQ(connected, c.connects);
    if (connected) {
      EXPECT_EQ(mail.Send(), c.sent);
    }
    // Closes what is still open so that the join in Transcript can finish. The result is not
    // checked, since in some cases the connection is already gone.
    mail.Disconnect();
    const std::string& t = peer.Transcript();
    for (const std::string& s : c.inTranscript) EXPECT_NE(t.find(s), std::string::npos) << s;
    for (const std::string& s : c.notInTranscript) EXPECT_EQ(t.find(s), std::string::npos) << s;
  }
}

// A global, because the reporter lambda captures nothing.
std::vector<std::pair<u32, i32>> g_flows;

TEST(SmtpClientTest, RefusalsReachTheFlowLog) {
  g_flows.clear();
  const FlowReporter previous = SetFlowReporter([](u32 point, i32 code, i32) { g_flows.emplace_back(point, code); });
  {
    ScriptedPeer peer("220 hi\r\n", [](const std::string& r) {
      return r.rfind("MAIL", 0) == 0 ? std::string("553 no\r\n") : Willing(r);
    });
    CJovSmtp mail;
    Fill(&mail);
    ASSERT_TRUE(mail.Connect(peer.server().c_str()));
    EXPECT_FALSE(mail.Send());
    mail.Disconnect();
    // Called for its join only: the exchange is over before the reporter is put back.
    peer.Transcript();
  }
  SetFlowReporter(previous);
  ASSERT_FALSE(g_flows.empty());
  // Being first in the list, the refusal also shows that the connect and HELO before it reported
  // nothing.
  EXPECT_EQ(g_flows[0], std::make_pair(kFlowSmtpRefused, 553));
}

TEST(SmtpClientTest, RefusesTextsThatWouldAddCommandsOrHeaders) {
  CJovSmtp mail;
  // The length is given because the string would otherwise end at the NUL.
  const std::string withNul("a\0b", 3);
  for (const std::string& bad : {std::string("a\r\nBcc: x"), std::string("a\nb"), std::string("a\rb"), withNul}) {
    EXPECT_FALSE(mail.SetSubject(bad));
    EXPECT_FALSE(mail.SetFrom(bad));
    EXPECT_FALSE(mail.SetXMailer(bad));
    EXPECT_FALSE(mail.SetReplyTo(bad));
    EXPECT_FALSE(mail.SetSender(bad));
    EXPECT_FALSE(mail.AddTo(bad));
    // The address is acceptable here, so the refusal can only come from the name.
    EXPECT_FALSE(mail.AddCc("c@x", bad));
    EXPECT_FALSE(mail.AddBcc("c@x", bad));
  }
  for (const char* bad : {"", "a>b", "<a", "a@x>\r\nDATA"}) EXPECT_FALSE(mail.AddTo(bad)) << bad;
  EXPECT_FALSE(mail.SetSender("s@x>"));
  // A refused text must leave nothing behind, neither a recipient nor part of a subject.
  EXPECT_EQ(mail.GetToCount() + mail.GetCcCount() + mail.GetBccCount(), 0u);
  EXPECT_TRUE(mail.GetSubject().empty());
}

TEST(SmtpClientTest, HeaderLines) {
  CJovSmtp mail;
  testing::SetSmtpClock(&mail, [] { return kFixedClock + 5 * 3600; });  // 14:15, a PM hour
  ASSERT_TRUE(mail.AddTo("a@x"));
  ASSERT_TRUE(mail.AddTo("b@x"));
  // The hour stays on the 24-hour clock beside the "PM". The Cc line is written even when empty,
  // while an unset subject gives no line.
  EXPECT_EQ(mail.FormatHeader(),
            "DATE: Tue, 04 Mar 2014 14:15:00 PM\r\nTo: <a@x>,<b@x>\r\nCc: \r\n"
            "MIME-Version: 1.0\r\nContent-type: text/html; charset=iso-8859-1\r\n\r\n");
  ASSERT_TRUE(mail.SetFrom("F"));
  ASSERT_TRUE(mail.SetXMailer("M"));
  ASSERT_TRUE(mail.SetReplyTo("R"));
  ASSERT_TRUE(mail.AddBcc("hidden@x"));
  const std::string header = mail.FormatHeader();
  EXPECT_NE(header.find("\r\nFROM: F\r\nTo: <a@x>,<b@x>\r\nCc: \r\nX-Mailer: M\r\nReply-To: R\r\nMIME"),
            std::string::npos);
  EXPECT_EQ(header.find("hidden"), std::string::npos);
}

TEST(SmtpClientTest, ConsoleTextsAndNothingSentBeforeChecks) {
  ScriptedPeer peer("220 hi\r\n", Willing);
  ConsoleCapture console;
  CJovSmtp mail;
  ASSERT_TRUE(mail.Connect(peer.server().c_str()));
  EXPECT_FALSE(mail.Send());
  EXPECT_EQ(console.text, "Please specifiy a sender email address\r\n");
  console.text.clear();
  mail.SetSender("s@x");
  EXPECT_FALSE(mail.Send());
  EXPECT_EQ(console.text, "Please add a message recipient!\r\nFailed to format message header\r\n");
  console.text.clear();
  ASSERT_TRUE(mail.AddTo("a@x"));
  // The subject alone is kMaxHeader long, so the other header lines push the total over the limit.
  mail.SetSubject(std::string(CJovSmtp::kMaxHeader, 's'));
  EXPECT_FALSE(mail.Send());  // header too long: refused before sending
  EXPECT_TRUE(mail.Disconnect());
  EXPECT_FALSE(mail.Disconnect());
  EXPECT_EQ(console.text, "Not connected to server!\r\n");
  // Three failed sends left no byte between HELO and QUIT, not even a RSET.
  EXPECT_EQ(peer.Transcript(), std::string("HELO ") + mail.GetLocalHostName() + "\r\nQUIT\r\n");

  console.text.clear();
  CJovSmtp other;
  // The ".invalid" domain is reserved and never resolves, so this fails at the name lookup. The
  // operator sees the same text as for a refused port.
  EXPECT_FALSE(other.Connect("no-such-host.invalid"));
  EXPECT_EQ(console.text, "Invalid socket\r\n");
}

TEST(SmtpClientTest, RefusedPortFailsConnect) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listening finds a free port number; once the socket is closed, a connect to it
  // is refused at once and does not wait for a timeout.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t size = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(s);  // nobody listens there now
  ConsoleCapture console;
  CJovSmtp mail;
  EXPECT_FALSE(mail.Connect(server.c_str()));
  EXPECT_EQ(console.text, "Invalid socket\r\n");
}

TEST(SmtpReplyReaderTest, Lines) {
  struct Case {
    std::string bytes;
    SmtpReplyReader::Status status;
    int code;
    size_t used;
  };
  using S = SmtpReplyReader::Status;
  const Case cases[] = {
      {"250 ok\r\nnext", S::kDone, 250, 8},
      {"250\r\n", S::kDone, 250, 5},
      {"250-a\r\n250-b\r\n250 c\r\n", S::kDone, 250, 21},
      {"250-a\r\n", S::kMore, 0, 7},
      {"250-a\r\n251 c\r\n", S::kBad, 0, 14},
      {"25\r\n", S::kBad, 0, 4},
      {"abc ok\r\n", S::kBad, 0, 8},
      {"250xok\r\n", S::kBad, 0, 8},
      {"100 ok\r\n", S::kBad, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new reader for each case, since a done or bad status sticks until Reset.
    SmtpReplyReader reader;
    size_t used = 0;
    EXPECT_EQ(reader.Feed(c.bytes.data(), c.bytes.size(), &used), c.status);
    // `used` stops just past the deciding line feed, for bad replies too: "250 ok\r\nnext" takes 8
    // bytes and leaves "next", and the mismatched 250/251 pair takes both lines, 7 + 7.
    EXPECT_EQ(used, c.used);
    if (c.status == S::kDone) {
      EXPECT_EQ(reader.code(), c.code);
    }
  }
}

TEST(SmtpBodyTest, LineEndsAndDots) {
  // A lone CR at the end counts as a line end, and the empty line in the middle survives.
  EXPECT_EQ(internal::StuffBody(".\n.x\nbare\r\n\r\nlast\r"), "..\r\n..x\r\nbare\r\n\r\nlast\r\n");
  // Only a dot that starts a line is doubled, and a missing last line end is not added.
  EXPECT_EQ(internal::StuffBody("a.b\n x"), "a.b\r\n x");
}

}  // namespace
}  // namespace lw::transport
