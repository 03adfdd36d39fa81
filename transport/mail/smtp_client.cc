/*
 * Sends mail by SMTP over a non-blocking IPv4 socket: Connect opens it, waits for the greeting and
 * says HELO, Send passes one message, and Disconnect says QUIT. The address and header setters
 * come before Send and turn away line breaks and NULs, which would break up a command or header
 * line. Commands go out through SendText and are answered through ReadReply, with surplus input
 * kept in pending_. The message itself takes SendMessage and ReadDataEndReply, which notice a
 * server that speaks too early. A socket_ of -1 marks a lost connection.
 */
#include "transport/mail/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "transport/mail/smtp_reply.h"
#include "transport/base/transport_flow.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {

namespace {

using Clock = plat::MonotonicClock;

std::mutex g_consoleLock;
SmtpConsole g_console;

void Console(std::string_view text) {
  // The sink is copied under the lock and called after its release, so a sink may itself call
  // SetSmtpConsole without a deadlock.
  SmtpConsole sink;
  {
    std::lock_guard<std::mutex> lock(g_consoleLock);
    sink = g_console;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and a NUL would pass unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsSafeAddress(std::string_view address) {
  return !address.empty() && !HasLineBreakOrNul(address) && address.find_first_of("<>") == std::string_view::npos;
}

// What is read, at most, of a server's bytes left unread before the socket closes: closing with unread
// bytes makes the kernel reset the connection, and with it drop what still waits to go out.
constexpr size_t kMaxDrainBytes = 256 * 1024;

// Never negative: poll takes a negative timeout as a wait without end, so a passed deadline must
// become 0, which makes poll a plain check.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Splits "name:port"; a name without a port takes the "mail" service's port, else 25.
void SplitServer(const char* server, std::string* name, int* port) {
  std::string text = server ? server : "";
  const size_t colon = text.rfind(':');
  // A port is one to five digits after the last colon; the colon and five digits make the 6.
  // "relay:2525" gives "relay" and 2525, while "relay:70000" passes here but fails the range
  // check, so the whole text stays the name and the default port applies.
  if (colon != std::string::npos && colon + 1 < text.size() &&
      text.find_first_not_of("0123456789", colon + 1) == std::string::npos && text.size() - colon <= 6) {
    const i64 value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (value > 0 && value < 65536) {
      *name = text.substr(0, colon);
      *port = static_cast<int>(value);
      return;
    }
  }
  *name = text;
  const servent* service = getservbyname("mail", "tcp");
  *port = service ? ntohs(static_cast<u16>(service->s_port)) : 25;
}

}  // namespace

SmtpConsole SetSmtpConsole(SmtpConsole sink) {
  std::lock_guard<std::mutex> lock(g_consoleLock);
  SmtpConsole previous = std::move(g_console);
  g_console = std::move(sink);
  return previous;
}

namespace internal {

// Turns CR, LF and CRLF alike into CRLF and doubles a dot at the start of a line, because SMTP
// ends the message at a line holding a lone dot and the receiver takes the extra dot away.
// ".a\n.b" becomes "..a\r\n..b".
std::string StuffBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 2);
  bool lineStart = true;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  return out;
}

}  // namespace internal

CJovSmtp::CJovSmtp() {
  // The waits are copied here, so limits changed later reach new objects and not this one.
  const TransportLimits limits = GetTransportLimits();
  waits_.connectMs = limits.smtpConnectMs;
  waits_.replyMs = limits.smtpReplyMs;
  waits_.dataEndMs = limits.smtpDataEndMs;
  if (gethostname(localHostName_, sizeof(localHostName_) - 1) != 0) localHostName_[0] = '\0';
  // A host name with a line break would end the HELO command early.
  if (HasLineBreakOrNul(localHostName_) || !localHostName_[0]) std::snprintf(localHostName_, sizeof(localHostName_), "localhost");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(localHostName_, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) localIp_ = text;
    }
    freeaddrinfo(found);
  }
}

CJovSmtp::~CJovSmtp() {
  if (connected_) Disconnect();
  CloseSocket();
}

void CJovSmtp::CloseSocket() {
  if (socket_ >= 0) {
    // The connection ends in order (no reset): what the server sent is read first, and what is still
    // queued to go out goes before the close.
    char buffer[4096];
    size_t drained = 0;
    while (drained < kMaxDrainBytes) {
      const ssize_t n = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    ::close(socket_);
  }
  // Reset even when no socket was open, so the call can be repeated. Clearing pending_ keeps bytes
  // of this connection from being read as a reply on the next.
  socket_ = -1;
  connected_ = false;
  pending_.clear();
}

bool CJovSmtp::OpenMailSocket(const char* server) {
  std::string name;
  int port = 25;
  SplitServer(server, &name, &port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
    Console("Invalid socket\r\n");
    return false;
  }
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<u16>(port));
  // Non-blocking so that connectMs can bound the connect below. The socket stays so, which is why
  // later send and recv calls can meet EAGAIN and wait in poll.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Console("Invalid socket\r\n");
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = -1;
    if (::poll(&p, 1, waits_.connectMs) == 1) {
      // poll reports the socket writable after a failed connect too; SO_ERROR tells the two apart.
      int error = 0;
      socklen_t size = sizeof(error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) rc = 0;
    }
  }
  if (rc != 0) {
    ::close(fd);
    Console("Invalid socket\r\n");
    return false;
  }
  socket_ = fd;
  return true;
}

bool CJovSmtp::SendText(std::string_view text) {
  // One deadline covers the whole text, however many partial writes it takes.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waits_.replyMs);
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    const ssize_t n = ::send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{socket_, POLLOUT, 0};
      const int left = RemainingMs(deadline);
      if (left > 0 && ::poll(&p, 1, left) >= 0) continue;
      errno = ETIMEDOUT;
    }
    char message[64];
    std::snprintf(message, sizeof(message), "Socket send error: %d\r\n", errno);
    Console(message);
    CloseSocket();
    return false;
  }
  return true;
}

// Waits up to waitMs in all for one complete reply and returns its code. A timeout, hang-up, recv
// error or malformed reply gives 0, with the flow reported and the socket closed, so callers need
// do neither again.
int CJovSmtp::ReadReply(i32 waitMs) {
  if (socket_ < 0) return 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  SmtpReplyReader reader;
  char buffer[4096];
  // Bytes left over from the previous reply are fed first, so a reply that has already arrived is
  // found without a poll.
  std::string input = std::move(pending_);
  pending_.clear();
  for (;;) {
    size_t used = 0;
    const SmtpReplyReader::Status status = reader.Feed(input.data(), input.size(), &used);
    if (status == SmtpReplyReader::Status::kDone) {
      // A read may bring the start of the next reply as well: if 30 bytes came and the reader used
      // 20, the last 10 wait in pending_.
      pending_.assign(input, used, std::string::npos);
      return reader.code();
    }
    if (status == SmtpReplyReader::Status::kBad) break;
    input.clear();
    pollfd p{socket_, POLLIN, 0};
    const int left = RemainingMs(deadline);
    if (left <= 0 || ::poll(&p, 1, left) != 1) break;
    const ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    input.assign(buffer, static_cast<size_t>(n));
  }
  ReportFlow(kFlowSmtpNoReply, 0, kFlowKindNoCode);
  CloseSocket();
  return 0;
}

bool CJovSmtp::SendMessage(std::string_view message) {
  // The server has nothing to say before it has the end mark; what it says earlier (or a hang-up) ends
  // the message unfinished, so that a server in step does not take it.
  auto outOfStep = [this](bool said) {
    ReportFlow(said ? kFlowSmtpEarlyAnswer : kFlowSmtpNoReply, 0, kFlowKindNoCode);
    CloseSocket();
    return false;
  };
  // Bytes that came behind the 354 are no answer to anything sent yet.
  if (!pending_.empty()) return outOfStep(true);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waits_.replyMs);
  size_t done = 0;
  while (done < message.size()) {
    // Before every write: has the server said anything, or hung up?
    pollfd p{socket_, POLLIN | POLLOUT, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    int error = ready == 0 ? ETIMEDOUT : errno;
    if (ready > 0) {
      // Input is looked at before writing, since both events may be set at once. A hang-up also
      // raises POLLIN; the peek tells it from data, as a result above 0 means the server spoke.
      if ((p.revents & POLLIN) != 0) {
        char peek;
        return outOfStep(::recv(socket_, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
      }
      const ssize_t n = ::send(socket_, message.data() + done, message.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      error = n < 0 ? errno : EPIPE;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "Socket send error: %d\r\n", error);
    Console(text);
    CloseSocket();
    return false;
  }
  return true;
}

int CJovSmtp::ReadDataEndReply() {
  // The wait for the first byte and the reading of the reply share dataEndMs: with 10000 ms and a
  // first byte after 4000, ReadReply gets about 6000. If nothing came it gets 0, and does the
  // reporting and closing itself.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waits_.dataEndMs);
  pollfd p{socket_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, RemainingMs(deadline));
  } while (ready < 0 && errno == EINTR);
  // The segment that brings the server's first byte also acknowledges all the server has received, so
  // bytes of the message still unacknowledged now were not in its hands when it spoke: it answered (or
  // hung up) before the end of the message arrived, and what it said cannot be the answer to it. The
  // queue only shrinks, so a queue still holding bytes here never wrongs a server in step.
  int queued = 0;
  if (ready == 1 && ::ioctl(socket_, SIOCOUTQ, &queued) == 0 && queued > 0) {
    char peek;
    const bool said = ::recv(socket_, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    ReportFlow(said ? kFlowSmtpEarlyAnswer : kFlowSmtpNoReply, 0, kFlowKindNoCode);
    CloseSocket();
    return 0;
  }
  return ReadReply(RemainingMs(deadline));
}

// False has two meanings, which callers tell apart by socket_: a lost connection leaves it at -1,
// while a refusal is reported here and leaves the session open for Reset or a further command. An
// alsoAccepted of 0 means there is no second good code.
bool CJovSmtp::Command(std::string_view text, int expected, int alsoAccepted) {
  if (!SendText(text)) return false;
  const int code = ReadReply(waits_.replyMs);
  if (code == 0) return false;
  if (code == expected || (alsoAccepted != 0 && code == alsoAccepted)) return true;
  ReportFlow(kFlowSmtpRefused, code, kFlowKindNoCode);
  return false;
}

// Drops a half-made transaction so that the session can take another message. The reply code is
// ignored, and after a lost connection nothing is sent.
void CJovSmtp::Reset() {
  if (socket_ >= 0 && SendText("RSET\r\n")) ReadReply(waits_.replyMs);
}

bool CJovSmtp::Connect(const char* server) {
  if (connected_) Disconnect();
  CloseSocket();
  if (!OpenMailSocket(server)) return false;
  // The greeting comes first: a client that talks before it is dropped by careful servers.
  const int greeting = ReadReply(waits_.replyMs);
  if (greeting != 220) {
    if (greeting != 0) ReportFlow(kFlowSmtpRefused, greeting, kFlowKindNoCode);
    CloseSocket();
    return false;
  }
  std::string helo = "HELO ";
  helo += localHostName_;
  helo += "\r\n";
  // connected_ is still false here, so a failed HELO closes the socket without a QUIT.
  if (!Command(helo, 250)) {
    CloseSocket();
    return false;
  }
  connected_ = true;
  return true;
}

bool CJovSmtp::Disconnect() {
  if (!connected_) {
    Console("Not connected to server!\r\n");
    CloseSocket();
    return false;
  }
  // A failed QUIT does not change the outcome: the socket is closed either way and the result is
  // true.
  if (SendText("QUIT\r\n")) ReadReply(waits_.replyMs);
  CloseSocket();
  return true;
}

// Stores name and address as one text, the form the header shows: "Ann" and "box" give "Ann<box>",
// and an empty name gives "<box>". A rejected entry leaves the list unchanged.
bool CJovSmtp::AddRecipient(std::vector<Recipient>* list, std::string_view address, std::string_view name) {
  if (!IsSafeAddress(address) || HasLineBreakOrNul(name)) return false;
  Recipient r;
  r.text.reserve(name.size() + address.size() + 2);
  r.text.append(name).append("<").append(address).append(">");
  list->push_back(std::move(r));
  return true;
}

bool CJovSmtp::AddTo(std::string_view address) { return AddRecipient(&to_, address, {}); }
bool CJovSmtp::AddCc(std::string_view address, std::string_view name) { return AddRecipient(&cc_, address, name); }
bool CJovSmtp::AddBcc(std::string_view address, std::string_view name) { return AddRecipient(&bcc_, address, name); }

namespace {
bool SetHeaderText(std::string* field, std::string_view text) {
  if (HasLineBreakOrNul(text)) return false;
  field->assign(text);
  return true;
}
}  // namespace

// Sets the envelope sender for MAIL FROM, separate from the FROM header line that SetFrom fills.
// An empty address is accepted and clears it, after which Send refuses to start.
bool CJovSmtp::SetSender(std::string_view address) {
  if (HasLineBreakOrNul(address) || address.find_first_of("<>") != std::string_view::npos) return false;
  sender_.assign(address);
  return true;
}
bool CJovSmtp::SetFrom(std::string_view text) { return SetHeaderText(&from_, text); }
bool CJovSmtp::SetSubject(std::string_view text) { return SetHeaderText(&subject_, text); }
bool CJovSmtp::SetXMailer(std::string_view text) { return SetHeaderText(&xMailer_, text); }
bool CJovSmtp::SetReplyTo(std::string_view text) { return SetHeaderText(&replyTo_, text); }

// Builds the header down to the blank line that ends it. Recipients in bcc_ do not appear in it;
// the server learns of them from their RCPT TO commands. An empty result means that to_ is empty.
std::string CJovSmtp::FormatHeader() {
  if (to_.empty()) {
    Console("Please add a message recipient!\r\n");
    return {};
  }
  auto join = [](const std::vector<Recipient>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ",";
      out += list[i].text;
    }
    return out;
  };
  const std::time_t now = clock_ ? clock_() : static_cast<std::time_t>(plat::WallClockSeconds());
  std::tm utc{};
  gmtime_r(&now, &utc);
  // English day and month names whatever the locale: the C locale's pictures, spelled out here.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char date[96];
  std::snprintf(date, sizeof(date), "DATE: %s, %02d %s %04d %02d:%02d:%02d %s\r\n", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec,
                utc.tm_hour < 12 ? "AM" : "PM");
  std::string header = date;
  if (!from_.empty()) header += "FROM: " + from_ + "\r\n";
  header += "To: " + join(to_) + "\r\n";
  header += "Cc: " + join(cc_) + "\r\n";
  if (!subject_.empty()) header += "Subject: " + subject_ + "\r\n";
  if (!xMailer_.empty()) header += "X-Mailer: " + xMailer_ + "\r\n";
  if (!replyTo_.empty()) header += "Reply-To: " + replyTo_ + "\r\n";
  header += "MIME-Version: 1.0\r\nContent-type: text/html; charset=iso-8859-1\r\n\r\n";
  return header;
}

bool CJovSmtp::Send() {
  if (sender_.empty()) {
    Console("Please specifiy a sender email address\r\n");
    return false;
  }
  const std::string header = FormatHeader();
  if (header.empty()) {
    Console("Failed to format message header\r\n");
    return false;
  }
  // Everything is built and checked before the first byte goes out.
  std::vector<std::string> commands;
  // MAIL FROM must stay at index 0: it is sent on its own first, and the recipient loop starts at
  // 1.
  commands.push_back("MAIL FROM: <" + sender_ + ">\r\n");
  for (const auto* list : {&to_, &cc_, &bcc_}) {
    for (const Recipient& r : *list) commands.push_back("RCPT TO: " + r.text.substr(r.text.find('<')) + "\r\n");
  }
  for (const std::string& c : commands) {
    if (c.size() > kMaxCommand) return false;
  }
  if (header.size() > kMaxHeader) return false;
  if (!connected_) {
    Console("Not connected to server!\r\n");
    return false;
  }
  if (!Command(commands[0], 250)) {
    Reset();
    return false;
  }
  size_t accepted = 0;
  // A refused recipient does not stop the message: with three recipients and one refused, accepted
  // is 2, the message goes out for those two and Send can still return true. Only a lost
  // connection ends the loop early.
  for (size_t i = 1; i < commands.size(); ++i) {
    if (Command(commands[i], 250, 251)) {
      ++accepted;
    } else if (socket_ < 0) {
      return false;
    }
  }
  if (accepted == 0 || !Command("DATA\r\n", 354)) {
    Reset();
    return false;
  }
  std::string message = header;
  message += internal::StuffBody(body_);
  // The end mark starts with its own line break so that the dot stands alone on a line even when
  // the body has no final break: "hi" goes out as "hi\r\n.\r\n".
  message += "\r\n.\r\n";
  // SendMessage closes the socket whenever it fails, so there is no session left to reset.
  if (!SendMessage(message)) return false;
  const int taken = ReadDataEndReply();
  if (taken != 250) {
    // A 0 was already reported and the socket closed, so the Reset below then sends nothing.
    if (taken != 0) ReportFlow(kFlowSmtpRefused, taken, kFlowKindNoCode);
    Reset();
    return false;
  }
  return true;
}

// What the tests reach (transport/mail/testing/mail_test_access.h).
struct internal::SmtpAccess {
  static void SetWaits(CJovSmtp* mail, const SmtpWaits& waits) { mail->waits_ = waits; }
  static void SetClock(CJovSmtp* mail, std::function<std::time_t()> clock) { mail->clock_ = std::move(clock); }
};

}  // namespace lw::transport

// Declared in transport/mail/testing/mail_test_access.h; nothing of the product calls them.
namespace lw::transport::testing {

void SetSmtpWaits(CJovSmtp* mail, const SmtpWaits& waits) { internal::SmtpAccess::SetWaits(mail, waits); }

// A fixed clock makes the DATE line repeatable; an empty function brings back the wall clock,
// since FormatHeader tests clock_ before calling it.
void SetSmtpClock(CJovSmtp* mail, std::function<std::time_t()> clock) {
  internal::SmtpAccess::SetClock(mail, std::move(clock));
}

}  // namespace lw::transport::testing
