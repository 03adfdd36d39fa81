// The datagrams of the LAN grid and of server discovery, read and built without any socket, so that the
// receivers, the peer program and the fuzz targets share one reading of outside bytes.
//
// Grid datagrams start with "QORN": either the 8-byte "QORNIDQY" / "QORNPIND", or "QORN" and one record
// (4-byte tag, u32 little-endian length counting the 8-byte header, fields). Discovery datagrams carry no
// prefix: "IDQY" asks, an "IDRP" record answers.
//
// A record is read only when its length word is at least 8 and no larger than the bytes received, and
// its fields are walked to the smaller of the two. Texts are cut at their first NUL and to the width the
// grid keeps for them.
//
// Thread-safe: pure functions.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::transport::grid {

inline constexpr char kGridGroup[] = "239.192.6.99";
// The group "IDQY" goes to and the discovery socket joins; the grid peer program joins it too.
inline constexpr char kDiscoveryGroup[] = "239.192.6.98";
inline constexpr u16 kHostGridPort = 8209;
inline constexpr u16 kDiscoveryPort = 8310;
inline constexpr i32 kReceiveSize = 8192;
inline constexpr i32 kMaxQueryPayload = 8000;
inline constexpr i32 kMaxFloodRequest = 480;

inline constexpr char kIdentityQuery[] = "QORNIDQY";
inline constexpr char kEntryRequest[] = "QORNPIND";
inline constexpr char kDiscoveryQuery[] = "IDQY";

// Widths of a node's texts (without the NUL).
inline constexpr i32 kNodeNameMax = 254;
inline constexpr i32 kNodeKeyMax = 54;
inline constexpr i32 kNodeTextMax = 63;
inline constexpr i32 kNodeFlagsMax = 21;
// Entry limits: name and text shorter than 250 bytes, key shorter than 55.
inline constexpr i32 kEntryTextLimit = 250;
inline constexpr i32 kEntryKeyLimit = 55;

// The tag of the record after "QORN"; the datagram is then record[0..length).
enum class GridRecord { kNone, kIdentity, kQueryReply, kNodeEntry };

// Whether bytes[0..length) is a grid datagram carrying a record ("QORN" and at least 4 more bytes);
// sets *record and *recordLength to the bytes after the prefix.
bool SplitGridDatagram(const u8* bytes, i32 length, const u8** record, i32* recordLength);
GridRecord RecordKind(const u8* record, i32 length);

// The end of the walkable fields of a record: record + min(length word, available), or null when the
// record is shorter than its header, its length word is below 8 or larger than available.
const u8* RecordFieldsEnd(const u8* record, i32 available);

struct IdentityReply {
  std::string name;   // field 6
  std::string text;   // field 7
  std::string key;    // field 11
  std::string flags;  // field 20
  i32 number22 = 0;
  i32 number23 = 0;
};
// "IDRP" (the record after "QORN"). False when the record is malformed or its key is longer than a
// node keeps (such an identity could not be told apart from a shorter one).
bool ReadIdentityReply(const u8* record, i32 length, IdentityReply* out);

struct NodeEntryRecord {
  std::string name;  // field 3
  std::string text;  // field 4
  std::string key;   // field 26
  std::string parts[6];
  bool hasPart[6] = {};
  char kinds[6] = {};
  bool hasKinds = false;
};
// "RIND": false when malformed, a name, text or key is too long, or the name or key is empty.
bool ReadNodeEntry(const u8* record, i32 length, NodeEntryRecord* out);

// Fields of a "QRYR" query and of the "QRPL" reply that answers it (a reply may carry several answers,
// each a run of the three fields).
enum QueryField : u32 {
  kQueryId = 1,         // the number the asker gave its query
  kQueryInterface = 2,  // the address word of the interface the query went out on (network order)
  kQueryPayload = 3,    // the query's record bytes, and in a reply the answer's
};

// "QRPL": calls deliver(id, bytes, length) for each field 3 that follows a field 2 equal to the
// receiving interface's address (4 bytes, network order), with the request id field 1 last gave.
void ReadQueryReply(const u8* record, i32 length, in_addr_t interfaceAddress,
                    const std::function<void(u32 id, const u8* data, i32 length)>& deliver);

// "QORN" + "QRYR" {1: id, 2: the interface address word, 3: payload}.
std::vector<u8> BuildQuery(u32 id, in_addr_t interfaceAddress, const u8* payload, i32 length);

// A discovery answer: an "IDRP" record (no prefix). False when it is not one or is malformed.
struct DiscoveryAnswer {
  std::string name;   // field 6, as sent (empty when absent)
  bool server = false;  // field 20 holds 'S'
};
bool ReadDiscoveryAnswer(const u8* bytes, i32 length, DiscoveryAnswer* out);

}  // namespace lw::transport::grid
