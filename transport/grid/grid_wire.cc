/*
 * Checks and decodes datagrams received from the LAN, and builds the outgoing query. The record
 * pointer and length that SplitGridDatagram yields are what RecordKind, the identity, entry and
 * reply readers take; ReadDiscoveryAnswer takes its datagram whole. The readers that fill a struct
 * reset it first, then walk the fields with a FieldIterator and skip ids they don't know. Nothing
 * is kept between calls, and a false result may leave the struct partly filled.
 */
#include "transport/grid/grid_wire.h"

#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::transport::grid {
namespace {

using records::QornLibClient;

// Reads four bytes unconditionally, so callers check the length first.
bool TagIs(const u8* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Built byte by byte, so alignment and host byte order don't matter: 08 01 00 00 gives 264.
u32 LoadLe32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

// The bytes up to the first NUL, at most max of them.
std::string CutText(const u8* data, i32 length, i32 max) {
  if (!data || length <= 0) return std::string();
  const void* nul = std::memchr(data, 0, static_cast<size_t>(length));
  size_t n = nul ? static_cast<size_t>(static_cast<const u8*>(nul) - data) : static_cast<size_t>(length);
  // A negative max leaves the text uncut.
  if (max >= 0 && n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
  return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace

bool SplitGridDatagram(const u8* bytes, i32 length, const u8** record, i32* recordLength) {
  // Eight bytes are the prefix plus a tag. "QORNIDQY" passes too, with a record length of 4, and
  // RecordKind then answers kNone.
  if (!bytes || length < 8 || !TagIs(bytes, "QORN")) return false;
  *record = bytes + 4;
  *recordLength = length - 4;
  return true;
}

GridRecord RecordKind(const u8* record, i32 length) {
  if (!record || length < 4) return GridRecord::kNone;
  if (TagIs(record, "IDRP")) return GridRecord::kIdentity;
  if (TagIs(record, "QRPL")) return GridRecord::kQueryReply;
  if (TagIs(record, "RIND")) return GridRecord::kNodeEntry;
  return GridRecord::kNone;
}

const u8* RecordFieldsEnd(const u8* record, i32 available) {
  if (!record || available < 8) return nullptr;
  const u32 declared = LoadLe32(record + 4);
  // With 100 bytes available, a length word of 60 ends the fields at record + 60 and ignores the
  // other 40; 7 or 120 gives null. The comparison is unsigned, so a huge word cannot pass as a
  // negative one.
  if (declared < 8 || declared > static_cast<u32>(available)) return nullptr;
  return record + declared;
}

bool ReadIdentityReply(const u8* record, i32 length, IdentityReply* out) {
  *out = IdentityReply();
  bool keyTooLong = false;
  records::FieldIterator it = records::FieldIterator::OfRecord(record, length);
  if (it.broken()) return false;  // no whole record
  records::FieldView f;
  while (it.Next(&f)) {
    const u8* data = f.data;
    // Null data counts as empty, whatever length the field claims.
    const i32 n = f.data ? f.length : 0;
    switch (f.id) {
      case 6: out->name = CutText(data, n, kNodeNameMax); break;
      case 7: out->text = CutText(data, n, kNodeTextMax); break;
      case 11: {
        // Taken uncut so that its real length can be judged: 54 bytes pass, 55 fail the record,
        // and a shorter key later in it doesn't undo that.
        std::string key = CutText(data, n, -1);
        if (key.size() > static_cast<size_t>(kNodeKeyMax)) keyTooLong = true;
        out->key = std::move(key);
        break;
      }
      case 20: out->flags = CutText(data, n, kNodeFlagsMax); break;
      case 22: out->number22 = QornLibClient::FieldToLong(data, n, f.type); break;
      case 23: out->number23 = QornLibClient::FieldToLong(data, n, f.type); break;
      default: break;
    }
  }
  return !keyTooLong;
}

bool ReadNodeEntry(const u8* record, i32 length, NodeEntryRecord* out) {
  *out = NodeEntryRecord();
  bool tooLong = false;
  records::FieldIterator it = records::FieldIterator::OfRecord(record, length);
  if (it.broken()) return false;  // no whole record
  records::FieldView f;
  while (!tooLong && it.Next(&f)) {
    const u32 id = f.id;
    const u8* data = f.data;
    const i32 n = f.data ? f.length : 0;
    switch (id) {
      case 3:
        // The raw field length counts here, including a NUL and whatever follows it: 249 passes,
        // 250 ends the walk.
        if (n >= kEntryTextLimit) tooLong = true;
        out->name = CutText(data, n, -1);
        break;
      case 4:
        if (n >= kEntryTextLimit) tooLong = true;
        out->text = CutText(data, n, -1);
        break;
      case 26:
        if (n >= kEntryKeyLimit) tooLong = true;
        out->key = CutText(data, n, -1);
        break;
      // Ids 11 to 16 fill parts[0] to parts[5] as raw bytes, NULs included. An empty field doesn't
      // mark its part as present.
      case 11: case 12: case 13: case 14: case 15: case 16:
        if (n > 0) {
          out->parts[id - 11].assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          out->hasPart[id - 11] = true;
        }
        break;
      case 19:
        // Another size is ignored without failing the record.
        if (n == 6) {
          std::memcpy(out->kinds, data, 6);
          out->hasKinds = true;
        }
        break;
      default: break;
    }
  }
  // A name or key that starts with a NUL was cut to nothing and counts as empty.
  return !tooLong && !out->name.empty() && !out->key.empty();
}

void ReadQueryReply(const u8* record, i32 length, in_addr_t interfaceAddress,
                    const std::function<void(u32 id, const u8* data, i32 length)>& deliver) {
  u32 current = 0;
  bool matched = false;
  records::FieldIterator it = records::FieldIterator::OfRecord(record, length);
  records::FieldView f;
  while (it.Next(&f)) {
    const u8* data = f.data;
    const i32 n = f.data ? f.length : 0;
    if (f.id == kQueryId) {
      current = static_cast<u32>(QornLibClient::FieldToLong(data, n, f.type));
    } else if (f.id == kQueryInterface) {
      // A foreign or malformed address ends the whole record; answers delivered before it stand.
      if (n != 4 || std::memcmp(data, &interfaceAddress, 4) != 0) return;
      matched = true;
    } else if (f.id == kQueryPayload && matched && current != 0) {
      deliver(current, data, n);
    }
  }
}

std::vector<u8> BuildQuery(u32 id, in_addr_t interfaceAddress, const u8* payload, i32 length) {
  QornLibClient request;
  request.StartRecord("QRYR");
  request.AddLong(kQueryId, id);
  request.AddLong(kQueryInterface, static_cast<u32>(interfaceAddress));
  request.AddString(kQueryPayload, payload, length);
  const u8* tx = request.GetTxBuffer();
  // Without a finished record only the four prefix bytes remain, which SplitGridDatagram refuses.
  const i32 n = request.GetTxLength() > 0 && tx ? request.GetTxLength() : 0;
  std::vector<u8> bytes(4 + static_cast<size_t>(n));
  std::memcpy(bytes.data(), "QORN", 4);
  if (n > 0) std::memcpy(bytes.data() + 4, tx, static_cast<size_t>(n));
  return bytes;
}

bool ReadDiscoveryAnswer(const u8* bytes, i32 length, DiscoveryAnswer* out) {
  *out = DiscoveryAnswer();
  if (!bytes || length < 4 || !TagIs(bytes, "IDRP")) return false;
  records::FieldIterator it = records::FieldIterator::OfRecord(bytes, length);
  if (it.broken()) return false;  // no whole record
  records::FieldView f;
  while (it.Next(&f)) {
    const u8* data = f.data;
    const i32 n = f.data ? f.length : 0;
    if (f.id == 6) {
      out->name = CutText(data, n, -1);
    } else if (f.id == 20) {
      // The 'S' may stand anywhere in the flags: "CS" is a server, "C" is not, and a missing field
      // leaves false.
      out->server = n > 0 && std::memchr(data, 'S', static_cast<size_t>(n)) != nullptr;
    }
  }
  return true;
}

}  // namespace lw::transport::grid
