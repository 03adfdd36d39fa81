/*
 * Fills the fixed text fields of an e-mail part, mails a host's message over a connection made for
 * that one call, and appends request bytes to a file.
 */
#include "transport/mail_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/own_file.h"
#include "transport/host_spec.h"
#include "transport/mail/smtp_client.h"

namespace lw::transport {

namespace {
// The longest text that fits is kTextSize - 1 bytes, leaving room for the NUL. The explicit 3
// keeps NUL in the set searched for.
bool CopyPartText(char* field, std::string_view text) {
  if (text.size() >= static_cast<size_t>(HostSpecEmailPart::kTextSize) ||
      text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}
}  // namespace

bool SetEmailSender(HostSpecEmailPart* part, std::string_view sender) {
  return part && CopyPartText(part->sender, sender);
}

bool SetEmailServer(HostSpecEmailPart* part, std::string_view server) {
  return part && CopyPartText(part->mailServer, server);
}

i32 SendHostEmail(const HostSpec& node) {
  const HostSpecEmailPart* part = node.email();
  if (!part || !part->mailServer[0]) return 0;
  CJovSmtp mail;
  if (!mail.Connect(part->mailServer)) return 0;
  mail.SetSender(part->sender);
  // With no recipient added, Send fails on its own and the result is 0.
  if (part->recipient[0]) mail.AddTo(part->recipient);
  const bool sent = mail.Send();
  mail.Disconnect();
  return sent ? 1 : 0;
}

i32 MailHostRoad(QornLibHost* /*host*/, HostSpec* node, records::QornLibClient* /*client*/) {
  return node ? SendHostEmail(*node) : 0;
}

i32 AppendRequestToDisk(const std::string& path, const u8* bytes, i64 length) {
  if (path.empty() || !bytes || length <= 0) return 0;
  // The sink's name comes from a connection text: a link, a pipe or someone else's file there is
  // never written through, and a new sink file is the owner's alone.
  plat::UniqueFd fd;
  if (!plat::OpenOwnFile(path, plat::OwnFileOpen::kAppend, &fd).ok()) return 0;
  ssize_t written;
  // Only an interrupted write that wrote nothing is repeated. A short one is not continued, as the
  // rest could land behind another process's record.
  do {
    written = ::write(fd.Get(), bytes, static_cast<size_t>(length));
  } while (written < 0 && errno == EINTR);
  const bool whole = written == length;
  // Close stands first so that it runs after a short write too.
  return (fd.Close() && whole) ? 1 : 0;
}

}  // namespace lw::transport
