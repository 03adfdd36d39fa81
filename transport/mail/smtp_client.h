// CJovSmtp: mails one message at a time to To, Cc and Bcc recipients through a mail server, in plain
// SMTP (no encryption, no login: the server is a relay the site trusts).
//
//   CJovSmtp mail;
//   if (mail.Connect("mailhost")) {          // "name" or "name:port"; else the "mail" service, else 25
//     mail.SetSender("ops@example.org");
//     mail.AddTo("dev@example.org");
//     mail.SetSubject("nightly");
//     mail.SetBody("all done\n");
//     bool sent = mail.Send();               // true only when the server took the message
//     mail.Disconnect();
//   }
//
// Every reply is read whole and its code checked; a refused command ends the message (RSET) and Send
// gives false, but a refused recipient is only skipped. The message and its end mark go out as one
// buffer; a server that says anything (or hangs up) between its "354" and its acknowledgement of the last
// byte of the end mark (the socket's send queue empty) is out of step, since what it said cannot be told
// from an answer to the end mark: Send gives false and closes the connection, in order (never a reset),
// writing no more of the message (what the socket already holds still goes). Texts bound for a command or
// a header line are refused when they hold a line break or NUL, so no caller text can add commands or
// headers; the body's line ends become CRLF and a line starting with '.' gets a second one, so it arrives
// as given.
//
// Messages for the operator go to the console sink (standard output unless replaced).
//
// Thread safety: one object per thread; the console sink may be replaced at any time.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::transport {

using SmtpConsole = std::function<void(std::string_view text)>;
// Replaces where console texts go (null: standard output again); returns the sink it replaced.
SmtpConsole SetSmtpConsole(SmtpConsole sink);

// The waits of one mail exchange.
struct SmtpWaits {
  i32 connectMs = 15 * 1000;
  i32 replyMs = 5 * 60 * 1000;     // each reply
  i32 dataEndMs = 10 * 60 * 1000;  // the reply to the end of the message
};

namespace internal {
struct SmtpAccess;
}  // namespace internal

class CJovSmtp {
 public:
  static constexpr size_t kMaxHeader = 16384;
  static constexpr size_t kMaxCommand = 4096;

  CJovSmtp();
  virtual ~CJovSmtp();
  CJovSmtp(const CJovSmtp&) = delete;
  CJovSmtp& operator=(const CJovSmtp&) = delete;

  bool Connect(const char* server);
  bool Disconnect();
  bool Send();
  // The header as Send writes it; empty (and a console text) when there is no To recipient.
  std::string FormatHeader();

  // false for an empty address, or one holding CR, LF, NUL, '<' or '>'; names are refused with CR, LF, NUL.
  bool AddTo(std::string_view address);
  bool AddCc(std::string_view address, std::string_view name = {});
  bool AddBcc(std::string_view address, std::string_view name = {});
  size_t GetToCount() const { return to_.size(); }
  size_t GetCcCount() const { return cc_.size(); }
  size_t GetBccCount() const { return bcc_.size(); }

  // Header texts: false (and unchanged) when they hold CR, LF or NUL; the sender also when it holds '<'/'>'.
  bool SetSender(std::string_view address);
  bool SetFrom(std::string_view text);
  bool SetSubject(std::string_view text);
  bool SetXMailer(std::string_view text);
  bool SetReplyTo(std::string_view text);
  void SetBody(std::string_view text) { body_ = text; }
  const std::string& GetSender() const { return sender_; }
  const std::string& GetFrom() const { return from_; }
  const std::string& GetSubject() const { return subject_; }
  const std::string& GetBody() const { return body_; }
  const std::string& GetXMailer() const { return xMailer_; }
  const std::string& GetReplyTo() const { return replyTo_; }

  const char* GetLocalHostName() const { return localHostName_; }
  // The last IPv4 address the local host name resolves to ("" when none).
  const std::string& GetLocalIp() const { return localIp_; }
  bool IsConnected() const { return connected_; }

 private:
  friend struct internal::SmtpAccess;

  struct Recipient {
    std::string text;  // "name<address>"
  };
  bool AddRecipient(std::vector<Recipient>* list, std::string_view address, std::string_view name);
  bool OpenMailSocket(const char* server);
  void CloseSocket();
  bool SendText(std::string_view text);
  // Writes the message with its end mark; false (connection dropped) when the server said anything or
  // hung up before the last byte went, or the write failed.
  bool SendMessage(std::string_view message);
  // The answer to the end of the message: ReadReply's, once every byte of the message has been
  // acknowledged by the server; 0 (connection closed in order) when the server spoke or hung up while
  // some were not.
  int ReadDataEndReply();
  // Reads one whole reply; 0 when none came (closed, broken, too slow): the connection is dropped then.
  int ReadReply(i32 waitMs);
  bool Command(std::string_view text, int expected, int alsoAccepted = 0);
  void Reset();

  bool connected_ = false;
  char localHostName_[256] = {};
  std::string localIp_;
  int socket_ = -1;
  std::string pending_;  // bytes after the last reply
  std::string sender_, from_, subject_, body_, xMailer_, replyTo_;
  std::vector<Recipient> to_, cc_, bcc_;
  SmtpWaits waits_;
  std::function<std::time_t()> clock_;  // the Date line's (null: the process clock)
};

namespace internal {
// The body as it goes between DATA and the final ".": CRLF line ends, leading dots doubled.
std::string StuffBody(std::string_view body);
}  // namespace internal

}  // namespace lw::transport
