// The sinks a host may name instead of a server: an e-mail address (a message is mailed to it) and a disk
// file (the request's bytes are appended to it).
//
// Thread-safe: each call works on its own connection or descriptor.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::transport {

class HostSpec;
class QornLibHost;
struct HostSpecEmailPart;

// The e-mail part's sender and mail server ("name" or "name:port"), which connection texts never fill.
// false (unchanged) when the text does not fit or holds a line break or NUL.
bool SetEmailSender(HostSpecEmailPart* part, std::string_view sender);
bool SetEmailServer(HostSpecEmailPart* part, std::string_view server);

// Mails the node's message: from the part's sender, to its recipient when there is one. 1 only when the
// server took the message; 0 with no e-mail part, no server, no connection or a refusal.
i32 SendHostEmail(const HostSpec& node);
// The hosts' e-mail road (installed by default): SendHostEmail of the node.
i32 MailHostRoad(QornLibHost* host, HostSpec* node, records::QornLibClient* client);

// Appends the request's bytes to the file (made when missing) in one write on an appending descriptor, so
// records of processes appending at once stay whole. 1 when all were written; 0 for no path, no bytes,
// an open failure or a short write.
i32 AppendRequestToDisk(const std::string& path, const u8* bytes, i64 length);

}  // namespace lw::transport
