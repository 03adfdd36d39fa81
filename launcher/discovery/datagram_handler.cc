/*
 * Decides what one discovery datagram causes: a search may ask for an answer, while host,
 * database, retailer-system and program records are copied into the shared stores. Act sorts by
 * the leading tag, and IsValidDatagram must accept the bytes before their fields are walked,
 * because the field readers rely on a well-formed record. CopyWithSender then replaces the address
 * and time fields with the receiver's own values. The handler remembers search ids and its own
 * first search between calls, so that echoes and repeats stay unanswered.
 */
#include "launcher/discovery/datagram_handler.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "launcher/discovery/discovery_wire.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/tools/record_checks.h"

namespace lw::launcher {

namespace {

constexpr size_t kSearchIdChars = 98;
// With a dotted IPv4 address of at most 15 characters, a key reaches 15 + 1 + 87 = 103 bytes,
// below the cap of kProgramKeyChars.
constexpr size_t kProgramIdChars = 87;
constexpr size_t kProgramKeyChars = 199;

// A tag as the first four bytes of a record read as a little-endian word.
constexpr u32 TagOf(const char (&tag)[5]) {
  // Going through u8 keeps a char above 0x7F from sign-extending over the other bytes. "SRCH"
  // gives 0x48435253, the value LoadU32 reads from a datagram that starts with those letters.
  return static_cast<u32>(static_cast<u8>(tag[0])) | static_cast<u32>(static_cast<u8>(tag[1])) << 8 |
         static_cast<u32>(static_cast<u8>(tag[2])) << 16 | static_cast<u32>(static_cast<u8>(tag[3])) << 24;
}
constexpr u32 kSearch = TagOf("SRCH");
constexpr u32 kProgram = TagOf("PROG");
constexpr u32 kHost = TagOf("HOST");
constexpr u32 kDatabase = TagOf("DBID");
constexpr u32 kRetailerSystem = TagOf("KNSY");

}  // namespace

DatagramHandler::DatagramHandler(DiscoveryStores& stores)
    : stores_(stores), checker_(std::make_unique<records::QornLibClient>()) {}

DatagramHandler::~DatagramHandler() = default;

// Every record from the LAN passes here before anything reads it.
bool DatagramHandler::IsValidDatagram(const u8* data, i32 length) {
  checker_->AttachTxBuffer(const_cast<u8*>(data), length, 0);
  // The length the checker reports must equal the received length, so a datagram with a differing
  // record length is refused even if the record itself would pass.
  return checker_->GetTxLength() == length && IsValidRecord(*checker_) != 0;
}

// Ids are not checked for duplicates here; callers that care ask KnowsSearchId first. Beyond
// kSearchIdsMax the oldest id goes, and a search carrying it would be answered again.
void DatagramHandler::RememberSearchId(const std::string& id) {
  g_arrSearchIds.push_back(id);
  while (g_arrSearchIds.size() > kSearchIdsMax) g_arrSearchIds.pop_front();
}

bool DatagramHandler::KnowsSearchId(const std::string& id) const {
  return std::find(g_arrSearchIds.begin(), g_arrSearchIds.end(), id) != g_arrSearchIds.end();
}

DatagramAnswer DatagramHandler::Act(const u8* data, i32 length, u32 sender, bool via_unicast, bool joined) {
  // Eight bytes are required before the tag is read. Unknown tags are then dropped without the
  // cost of a full validation.
  if (data == nullptr || length < 8) return DatagramAnswer::kNone;
  const u32 tag = foundation::LoadU32(data);
  if (tag == kSearch) return ActOnSearch(data, length, via_unicast, joined);
  const bool kept = tag == kHost || tag == kDatabase || tag == kRetailerSystem;
  const bool program = tag == kProgram;
  if (!kept && !program) return DatagramAnswer::kNone;
  if (!IsValidDatagram(data, length)) return DatagramAnswer::kNone;
  if (program) {
    // The key: the sender's address, ".", and the record's instance id.
    key_ = DottedAddress(sender);
    key_ += '.';
    CopyWithSender(data, length, sender, true, &scratch_, &key_, kProgramIdChars);
    if (key_.size() > kProgramKeyChars) key_.resize(kProgramKeyChars);
    stores_.AddProgram(key_, scratch_.data(), scratch_.size());
  } else {
    CopyWithSender(data, length, sender, false, &scratch_);
    KeptKind kind = tag == kHost ? KeptKind::kHost : tag == kDatabase ? KeptKind::kDbid : KeptKind::kKnSystem;
    // The store gets its own copy, so scratch_ keeps its capacity for the next datagram.
    stores_.AddKept(kind, std::vector<u8>(scratch_));
  }
  return DatagramAnswer::kNone;
}

DatagramAnswer DatagramHandler::ActOnSearch(const u8* data, i32 length, bool via_unicast, bool joined) {
  // The echo is matched byte for byte and only once. A second copy, arriving through another
  // socket, is caught by its id below, provided the caller also remembered that id.
  if (!own_search_.empty() && own_search_.size() == static_cast<size_t>(length) &&
      std::memcmp(own_search_.data(), data, own_search_.size()) == 0) {
    own_search_.clear();
    return DatagramAnswer::kNone;
  }
  if (!IsValidDatagram(data, length)) return DatagramAnswer::kNone;
  bool present = false;
  std::string id = FieldTextOf(data, length, kFieldInstanceId, kSearchIdChars, &present);
  // A search without an id field leaves `present` false and is therefore answered each time.
  if (present && KnowsSearchId(id)) return DatagramAnswer::kNone;
  RememberSearchId(id);
  // The condition groups as (!joined || via_unicast): a joined entry that heard the search by
  // multicast answers the group alone; the other three combinations also broadcast.
  return !joined || via_unicast ? DatagramAnswer::kGroupAndBroadcast : DatagramAnswer::kGroup;
}

namespace {

// The packed local time of field 201: worked out once a second, as a program announces itself often.
// The coarse clock only tells the seconds apart (a field of whole seconds is at most a tick late).
u32 ReceivedTimeWord() {
  thread_local i64 second = -1;
  thread_local u32 word = 0;
  const i64 now = plat::CurrentClock().WallNowCoarse().seconds;
  if (now != second) {
    records::QornLibClient field;
    field.AddDateTimeNow(kFieldReceived);
    const u8* bytes = field.GetTxBuffer();
    records::FieldIterator it(bytes, bytes + field.GetTxLength());
    records::FieldView f;
    if (it.Next(&f) && f.length == 4) word = foundation::LoadU32(f.data);
    second = now;
  }
  return word;
}

void PutField(std::vector<u8>* out, u8 type, u8 id, u32 value) {
  // A narrow field of a four-byte value ('E' or '.'): its head, then the value.
  const i32 head = records::wire::FieldHeadSize(type);
  u8 field[records::wire::kMaxFieldHead + sizeof value] = {type, id};
  foundation::StoreU32(field + head, value);
  out->insert(out->end(), field, field + head + sizeof value);
}

}  // namespace

// `data` must not point into *out, which is cleared first, and the record must already have been
// validated. Text is appended to `id_text`, so the caller's prefix survives.
void CopyWithSender(const u8* data, i32 length, u32 sender, bool received_time, std::vector<u8>* out,
                    std::string* id_text, size_t id_max) {
  std::vector<u8>& copy = *out;
  copy.clear();
  // The 12 spare bytes are for the fields appended at the end; too small a figure would cost a
  // reallocation, not correctness.
  copy.reserve(static_cast<size_t>(length) + 12);
  copy.insert(copy.end(), data, data + records::kRecordHeaderSize);
  const u8* end = data + length;
  bool id_seen = false;
  records::FieldIterator it(records::FieldsAfterHeader(data, end));
  records::FieldView f;
  while (it.Next(&f)) {
    // The receiver's fields: a sender cannot name another address or time for itself.
    if (f.id == kFieldFromIp || f.id == kFieldReceived) continue;
    if (f.id == kFieldInstanceId && id_text != nullptr && !id_seen) {
      id_seen = true;
      size_t n = f.data != nullptr && f.length > 0 ? std::min(static_cast<size_t>(f.length), id_max) : 0;
      const void* zero = n > 0 ? std::memchr(f.data, 0, n) : nullptr;
      // A zero byte ends the text early: the four bytes "AB", 0, "C" give n = 2. Only the key is
      // shortened; the field itself is copied whole below.
      if (zero != nullptr) n = static_cast<size_t>(static_cast<const u8*>(zero) - f.data);
      id_text->append(reinterpret_cast<const char*>(f.data), n);
    }
    const size_t was = copy.size();
    copy.resize(was + static_cast<size_t>(f.next - f.at));
    std::memcpy(copy.data() + was, f.at, static_cast<size_t>(f.next - f.at));
  }
  PutField(&copy, 'E', static_cast<u8>(kFieldFromIp), sender);
  if (received_time) PutField(&copy, '.', static_cast<u8>(kFieldReceived), ReceivedTimeWord());
  // The copied header still holds the sender's length, which dropped and appended fields have made
  // stale, so this must come after the last change in size.
  records::wire::StoreRecordLength(copy.data(), static_cast<u32>(copy.size()));
}

std::string FieldTextOf(const u8* data, i32 length, u32 id, size_t max, bool* present) {
  *present = false;
  const u8* end = data + length;
  records::FieldIterator it(records::FieldsAfterHeader(data, end));
  records::FieldView f;
  while (it.Next(&f)) {
    // The first match decides: if that field is empty, the result is empty with `present` set, and
    // later fields with the same id are not consulted.
    if (f.id != id) continue;
    *present = true;
    if (f.data == nullptr || f.length <= 0) return {};
    size_t n = std::min(static_cast<size_t>(f.length), max);
    const void* zero = std::memchr(f.data, 0, n);
    if (zero != nullptr) n = static_cast<size_t>(static_cast<const u8*>(zero) - f.data);
    return std::string(reinterpret_cast<const char*>(f.data), n);
  }
  return {};
}

}  // namespace lw::launcher
