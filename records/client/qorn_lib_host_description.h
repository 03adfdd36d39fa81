// What the record layer knows of a server connection: the connection the host was made from, its socket
// and the negotiated protocol level. The transports own the host and everything else in it;
// here it only describes itself as named fields.
//
// Thread safety: the descriptions only read the host; the transports serialise changes to it.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;

struct QornLibHostSpec {
  static constexpr i32 kNameSize = 132;

  const char* inFile = nullptr;     // file part, may be null
  const char* writeFile = nullptr;  // disk part, may be null
  char groupName[kNameSize] = {};
  char hostName[kNameSize] = {};
  i32 port = 0;
  const char* userName = nullptr;  // may be null
  i32 flags = 0;                   // 1 plain form, 2 reachable over the LAN, 8 grid
  i32 protocol = 0;                // preset protocol level
  i32 linkTiming = 0;
  i32 addressPresent = 0;  // sinAddr holds the resolved IPv4 address
  u8 sinAddr[4] = {};      // network byte order
};

class QornLibHostDescription {
 public:
  QornLibHostSpec connection;
  i32 socket = 0;
  i32 protocolLevel = 0;  // 0 not negotiated, 2 plain, 3 "QORC"

  // The connection, the socket and the level as named fields of the client's open record.
  void DescribeFields(QornLibClient* client) const;
  // A "QLHO" record (130 host name, 131 port) as the bytes of an 's' field 220 of client.
  void AddHostRecord(QornLibClient* client) const;
};

}  // namespace lw::records
